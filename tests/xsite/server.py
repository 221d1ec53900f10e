#!/usr/bin/env python3
"""A local fake of X's web pages for end-to-end tests, driven by a scenario file.

Run: server.py --scenario FILE --dir DIR
It makes a self-signed certificate in DIR with the openssl command, listens with
HTTPS on a free loopback port, and writes that port to DIR/port once it answers.
The scenario file is read again whenever it changes, so a test can rewrite it
(atomically) between steps. What the pages record (clicks, unfollows) is appended
to DIR/records.jsonl and served at /__xsite/records and /__xsite/unfollows.
See README.md for the scenario format.
"""

import argparse
import hashlib
import html
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_LABELS = {
    "subscribe": "Subscribe to @{username}",
    "unfollow": "Unfollow @{username}",
    "following": "Following @{username}",
    "follow": "Follow @{username}",
}
DEFAULT_LIMITED_TEXT = "This account has been temporarily limited"
# Who is signed in when the scenario does not say: the account whose following lists the tests collect.
DEFAULT_ACCOUNT = "me"
# Longest that a stalled response is held open; the test ends the server well before.
STALL_SECONDS = 600
# A 1x1 transparent PNG, served as every profile image.
PIXEL_PNG = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c6360000002000001e221bc330000000049454e44ae426082"
)


def esc(text):
    return html.escape("" if text is None else str(text), quote=True)


class Scenario:
    """The scenario file, re-read when its modification time or size changes."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.stamp = None
        self.data = {}

    def get(self):
        with self.lock:
            try:
                info = os.stat(self.path)
                stamp = (info.st_mtime_ns, info.st_size)
                if stamp != self.stamp:
                    with open(self.path, encoding="utf-8") as f:
                        self.data = json.load(f)
                    self.stamp = stamp
            except (OSError, ValueError) as error:
                print(f"xsite: cannot read scenario {self.path}: {error}", file=sys.stderr)
            return self.data


class Records:
    """What the pages reported, kept in memory and appended to a JSON-lines file."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.items = []

    def add(self, record):
        with self.lock:
            self.items.append(record)
            with open(self.path, "a", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")

    def all(self):
        with self.lock:
            return list(self.items)

    def unfollowed(self, handle, by):
        """True once the account `by` unfollowed `handle`: an unfollow speaks only for the account that made it."""
        with self.lock:
            return any(r.get("kind") == "unfollow" and r.get("handle") == handle and r.get("by") == by
                       for r in self.items)


# ---------------------------------------------------------------- page parts

CLIENT_SCRIPT = r"""
(function () {
  const state = JSON.parse(document.getElementById('xsite-state').textContent);
  function record(kind, data) {
    return fetch('/__xsite/record', {
      method: 'POST', headers: {'Content-Type': 'application/json'}, keepalive: true,
      body: JSON.stringify(Object.assign({kind: kind, page: location.pathname + location.search}, data || {}))
    });
  }
  function label(key, handle) { return (state.labels[key] || '').split('{username}').join(handle); }
  // Only what a person could do counts: a trusted click after a press on the same element.
  let pressed = null;
  document.addEventListener('mousedown', e => { pressed = e.isTrusted ? e.target : null; }, true);
  function byPerson(e, el) {
    return e.isTrusted && pressed !== null && (el.contains(pressed) || pressed.contains(el));
  }
  function onPersonClick(el, name, action) {
    el.addEventListener('click', e => {
      if (!byPerson(e, el)) { record('ignored_click', {name: name}); return; }
      record('click', {name: name});
      if (action) action(e);
    });
  }
  document.querySelectorAll('[data-xsite-record]').forEach(el => onPersonClick(el, el.dataset.xsiteRecord));
  window.__xsite = {record: record, label: label, onPersonClick: onPersonClick, state: state};

  if (state.page === 'never_loads') record('never_loads_shown');
  if (state.page === 'profile') profilePage(state);
  if (state.page === 'profile') renderingProfile(state);
  if (state.page === 'following') followingPage(state);

  function later(ms, fn) { if (ms > 0) setTimeout(fn, ms); else fn(); }

  function button(text, aria, testid) {
    const b = document.createElement('button');
    b.type = 'button';
    if (aria !== null) b.setAttribute('aria-label', aria);
    if (testid) b.setAttribute('data-testid', testid);
    b.textContent = text;
    return b;
  }

  // A timeline that the page renders late or never, and a name that HTML cannot carry (a lone surrogate).
  function renderingProfile(s) {
    const waiting = document.querySelector('template[data-xsite-timeline]');
    if (waiting && s.timeline_delay_ms !== null) {
      setTimeout(() => waiting.replaceWith(waiting.content.cloneNode(true)), s.timeline_delay_ms);
    }
    if (typeof s.name_with_lone_surrogate === 'string') {
      const name = s.name_with_lone_surrogate + '\uD83D';
      document.querySelectorAll('.xsite-script-name').forEach(el => { el.textContent = name; });
    }
    // Loaded anew once per tab, as a person's reload or another run's load of the profile comes.
    const reloaded = 'xsite-reloaded-' + s.handle;
    if (typeof s.reloads_after_ms === 'number' && !sessionStorage.getItem(reloaded)) {
      sessionStorage.setItem(reloaded, '1');
      setTimeout(() => location.reload(), s.reloads_after_ms);
    }
  }

  function profilePage(s) {
    const slot = document.querySelector('div[data-testid="placementTracking"] .follow-slot');
    if (!slot) return;
    function showFollow() {
      slot.replaceChildren();
      const b = button('Follow', label('follow', s.handle), s.user_id + '-follow');
      onPersonClick(b, 'follow');
      slot.append(b);
    }
    // As on X the page posts the unfollow to the site's API and shows the account unfollowed once the site has
    // taken it; with unfollow_shown_early it shows the change at once and takes it back when the site refuses.
    function unfollowed(via) {
      document.querySelectorAll('.xsite-popup').forEach(p => p.remove());
      const followButtons = Array.from(slot.childNodes);
      const refused = () => { if (s.unfollow_shown_early) slot.replaceChildren(...followButtons); };
      if (s.unfollow_shown_early) showFollow();
      fetch('/i/api/1.1/friendships/destroy.json', {
        method: 'POST', headers: {'Content-Type': 'application/x-www-form-urlencoded'},
        body: new URLSearchParams({user_id: s.user_id, xsite_via: via}).toString()
      }).then(r => { if (r.ok) showFollow(); else refused(); }, refused);
    }
    function openConfirmation() {
      if (s.confirm === 'none') return;
      later(s.confirm_delay_ms, () => {
        const popup = document.createElement('div');
        popup.className = 'xsite-popup';
        if (s.confirm === 'dropdown') {
          const menu = document.createElement('div');
          menu.setAttribute('data-testid', 'Dropdown');
          menu.setAttribute('role', 'menu');
          menu.textContent = 'Unfollow @' + s.handle;
          onPersonClick(menu, 'dropdown', () => unfollowed('dropdown'));
          popup.append(menu);
        } else {
          popup.setAttribute('data-testid', 'confirmationSheetDialog');
          popup.setAttribute('role', 'alertdialog');
          const title = document.createElement('h1');
          title.textContent = 'Unfollow @' + s.handle + '?';
          const confirm = button('Unfollow', null, 'confirmationSheetConfirm');
          const cancel = button('Cancel', null, 'confirmationSheetCancel');
          onPersonClick(confirm, 'confirm', () => unfollowed('sheet'));
          onPersonClick(cancel, 'cancel', () => popup.remove());
          popup.append(title, confirm, cancel);
        }
        document.body.append(popup);
      });
    }
    // A client that draws before its data: "not followed" until the relationship request has its answer.
    function drawWhenKnown(draw) {
      if (s.follow_state_delay_ms === null) { draw(); return; }
      showFollow();
      fetch('/i/api/1.1/friendships/show.json?target_id=' + s.user_id).then(r => r.json()).then(
        () => { slot.replaceChildren(); draw(); }, () => {});
    }
    later(s.follow_button_delay_ms, () => drawWhenKnown(() => {
      if (s.follow !== 'following') { showFollow(); return; }
      if (s.subscribed) {
        const sub = button('Subscribed', label('subscribe', s.handle), s.handle + '-subscribe');
        onPersonClick(sub, 'subscribe');
        const unf = button('Following', label('unfollow', s.handle), s.user_id + '-unfollow');
        onPersonClick(unf, 'unfollow_button', openConfirmation);
        slot.append(sub, unf);
      } else {
        const unf = button('Following', label('following', s.handle), s.user_id + '-unfollow');
        onPersonClick(unf, 'following_button', openConfirmation);
        slot.append(unf);
      }
    }));
  }

  function followingPage(s) {
    const list = document.getElementById('xsite-timeline');
    const cellHeight = s.cell_height;
    let users = [];
    let loading = false;
    let done = false;
    const shown = new Map();
    function cell(u, index) {
      const outer = document.createElement('div');
      outer.setAttribute('data-testid', 'cellInnerDiv');
      outer.style.cssText = 'position:absolute;left:0;right:0;height:' + cellHeight + 'px;transform:translateY(' +
                            (index * cellHeight) + 'px)';
      const userCell = document.createElement('button');
      userCell.setAttribute('data-testid', 'UserCell');
      userCell.setAttribute('role', 'button');
      userCell.style.cssText = 'display:flex;width:100%;height:100%;text-align:left';
      if (u.html !== undefined) {
        userCell.innerHTML = u.html;
      } else {
        const href = u.href !== undefined ? u.href : '/' + u.handle;
        const avatarLink = document.createElement('a');
        avatarLink.href = href;
        avatarLink.setAttribute('role', 'link');
        if (u.avatar) {
          const img = document.createElement('img');
          img.src = u.avatar;
          img.alt = '';
          img.width = 40;
          img.height = 40;
          avatarLink.append(img);
        } else {
          avatarLink.textContent = '\u25cb';
        }
        const names = document.createElement('div');
        const nameLink = document.createElement('a');
        nameLink.href = href;
        nameLink.textContent = u.name || u.handle;
        const handleLink = document.createElement('a');
        handleLink.href = href;
        handleLink.textContent = ' @' + u.handle;
        names.append(nameLink, handleLink);
        const follow = document.createElement('div');
        follow.setAttribute('role', 'button');
        follow.setAttribute('aria-label', label('following', u.handle));
        follow.textContent = 'Following';
        userCell.append(avatarLink, names, follow);
      }
      outer.append(userCell);
      return outer;
    }
    // Like the real list: only cells near the screen are in the document.
    function render() {
      const top = window.scrollY - list.offsetTop;
      const first = Math.max(0, Math.floor((top - s.keep_px) / cellHeight));
      const last = Math.min(users.length, Math.ceil((top + window.innerHeight + s.keep_px) / cellHeight));
      for (const [index, el] of shown) {
        if (index < first || index >= last) { el.remove(); shown.delete(index); }
      }
      for (let i = first; i < last; i++) {
        if (!shown.has(i)) { const el = cell(users[i], i); shown.set(i, el); list.append(el); }
      }
      list.style.height = (users.length * cellHeight + (done ? 0 : 200)) + 'px';
      document.getElementById('xsite-empty').hidden = !(done && users.length === 0);
    }
    function load() {
      if (loading || done) return;
      loading = true;
      const url = '/__xsite/following_data?user=' + encodeURIComponent(s.handle) + '&start=' + users.length +
                  '&count=' + s.batch;
      fetch(url).then(r => r.json()).then(batch => {
        users = users.concat(batch.users);
        done = batch.done;
        loading = false;
        render();
        maybeLoad();
      }).catch(() => { loading = false; });
    }
    function maybeLoad() {
      const loadedBottom = list.offsetTop + users.length * cellHeight;
      if (!done && window.scrollY + window.innerHeight + 400 >= loadedBottom) load();
    }
    window.addEventListener('scroll', () => { render(); maybeLoad(); });
    render();
    later(s.initial_delay_ms, load);
  }
})();
"""


def page(title, body, state, stalled=False):
    """A whole HTML page: the body, the client script with its state, and a stalled
    image when the load event must never come."""
    stall = '<img alt="" src="/__xsite/stall" width="1" height="1">' if stalled else ""
    state_json = json.dumps(state).replace("</", "<\\/")
    return (
        "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
        f"<title>{esc(title)}</title>"
        "<style>body{font-family:sans-serif;margin:0}main{max-width:600px;margin:0 auto}"
        "button{font:inherit}.xsite-popup{position:fixed;top:30%;left:30%;background:#fff;"
        "border:1px solid #888;padding:16px;z-index:10}"
        "article{border-bottom:1px solid #ddd;padding:8px}</style></head><body>"
        f"{body}{stall}"
        f"<script type=\"application/json\" id=\"xsite-state\">{state_json}</script>"
        f"<script>{CLIENT_SCRIPT}</script></body></html>"
    )


def article_html(handle, item):
    if "html" in item:
        return f'<article data-testid="tweet" role="article">{item["html"]}</article>'
    author = item.get("author", handle)
    author_href = item.get("author_href", "/" + author)
    parts = []
    if item.get("pinned"):
        parts.append('<div data-testid="socialContext">Pinned</div>')
    if item.get("reposted_by"):
        by = item["reposted_by"]
        parts.append(f'<div data-testid="socialContext"><a href="/{esc(by)}">{esc(by)} reposted</a></div>')
    time_html = ""
    if "time" in item:
        shown = item.get("time_text", item["time"])
        time_html = (
            f'<a href="{esc(author_href)}/status/{esc(item.get("id", "1"))}">'
            f'<time datetime="{esc(item["time"])}">{esc(shown)}</time></a>'
        )
    parts.append(
        f'<div data-testid="User-Name"><a href="{esc(author_href)}"><span>{esc(item.get("name", author))}</span></a>'
        f' <a href="{esc(author_href)}"><span>@{esc(author)}</span></a> {time_html}</div>'
    )
    parts.append(f'<div data-testid="tweetText">{esc(item.get("text", "A post"))}</div>')
    return f'<article data-testid="tweet" role="article">{"".join(parts)}</article>'


def profile_body(handle, profile, scenario, view):
    if view == "replies" and "replies_html" in profile:
        return profile["replies_html"]
    if view == "posts" and "html" in profile:
        return profile["html"]
    name = profile.get("name", handle)
    counts = []
    for key, suffix, word in (("following", "following", "Following"), ("followers", "verified_followers", "Followers")):
        text = profile.get(key, "0")
        if text is None:
            continue
        word = profile.get(key + "_word", word)
        counts.append(f'<a href="/{esc(handle)}/{suffix}"><span>{esc(text)}</span> <span>{esc(word)}</span></a> ')
    notice = profile.get("notice")
    if notice is None and profile.get("limited"):
        notice = scenario.get("limited_text", DEFAULT_LIMITED_TEXT)
    notice_html = f'<div class="notice"><span>{esc(notice)}</span></div>' if notice else ""
    selected = {"posts": "true" if view == "posts" else "false", "replies": "true" if view == "replies" else "false"}
    tabs = [f'<a href="/{esc(handle)}" role="tab" aria-selected="{selected["posts"]}">Posts</a>']
    if profile.get("replies_tab", True):
        tabs.append(f'<a href="/{esc(handle)}/with_replies" role="tab" aria-selected="{selected["replies"]}">Replies</a>')
    items = profile.get("replies", []) if view == "replies" else profile.get("articles", [])
    articles = "".join(article_html(handle, item) for item in items)
    if not items:
        articles = '<div data-testid="emptyState"><span>Nothing to see here yet</span></div>'
    articles = held_back_timeline(profile, view, articles)
    return (
        '<main><div data-testid="primaryColumn">'
        f'<div data-testid="UserName"><span>{esc(name)}</span> <span>@{esc(handle)}</span></div>'
        f'<div data-testid="placementTracking">{notice_html}{script_name_html(profile)}<div class="follow-slot"></div></div>'
        f'<div class="counts">{"".join(counts)}</div>'
        f'<nav role="tablist">{" ".join(tabs)}</nav>'
        f'<section aria-label="Timeline">{articles}</section>'
        "</div></main>"
    )


# ------------------------------------------- late and broken profiles


def timeline_timing(profile, view):
    """(delay in ms or None for never, held back at all) of the view's timeline."""
    prefix = "replies_" if view == "replies" else ""
    if profile.get(prefix + "timeline_never_renders"):
        return None, True
    delay = profile.get(prefix + "timeline_delay_ms")
    return delay, delay is not None


def held_back_timeline(profile, view, articles):
    """The timeline inside a template that the page's script shows late, or never."""
    _, held = timeline_timing(profile, view)
    return f"<template data-xsite-timeline>{articles}</template>" if held else articles


def script_name_html(profile):
    return '<span class="xsite-script-name"></span>' if "name_with_lone_surrogate" in profile else ""


def rendering_state(profile, view):
    delay, _ = timeline_timing(profile, view)
    state = {"timeline_delay_ms": delay}
    if "name_with_lone_surrogate" in profile:
        state["name_with_lone_surrogate"] = profile["name_with_lone_surrogate"]
    if view == "posts" and "reloads_after_ms" in profile:
        state["reloads_after_ms"] = profile["reloads_after_ms"]
    return state


UNFOLLOW_PATH = "/i/api/1.1/friendships/destroy.json"
RELATIONSHIP_PATH = "/i/api/1.1/friendships/show.json"


def find_profile(scenario, handle):
    """The profile a handle names, in any letter case as on X: its handle as the site spells it, and the profile
    (None when the scenario has none)."""
    profiles = scenario.get("profiles", {})
    if handle in profiles:
        return handle, profiles[handle]
    return next(((h, p) for h, p in profiles.items() if h.lower() == handle.lower()), (handle, None))


def user_id(handle, profile):
    """The account's numeric id, which X's API names it by: the profile's "user_id", or one made from the handle."""
    if "user_id" in profile:
        return str(profile["user_id"])
    return str(int(hashlib.sha1(handle.lower().encode("utf-8")).hexdigest()[:12], 16))


def following_users(listing):
    users = list(listing.get("users", []))
    prefix = listing.get("generate_prefix", "user")
    users += [{"handle": f"{prefix}{i:04d}"} for i in range(1, int(listing.get("generate", 0)) + 1)]
    for user in users:
        if "avatar" not in user:
            user["avatar"] = f"https://x.com/__xsite/profile_images/{user['handle']}_normal.png"
    return users


# ---------------------------------------------------------------- signed-in side bar


def signed_in_account(scenario):
    """The account signed in to the site: the scenario's "signed_in", else DEFAULT_ACCOUNT; None signed out."""
    if scenario.get("signed_out"):
        return None
    return scenario.get("signed_in") or DEFAULT_ACCOUNT


def session_html(scenario):
    """What every page shows of the session: signed in, the side bar whose profile link names the account (none
    when "signed_in" is null); signed out, X's log-in bar at the bottom."""
    if scenario.get("signed_out"):
        return ('<div data-testid="BottomBar"><span>Don’t miss what’s happening</span>'
                '<a href="/login" role="link" data-testid="loginButton">Log in</a>'
                '<a href="/i/flow/signup" role="link" data-testid="signupButton">Sign up</a></div>')
    handle = scenario.get("signed_in", DEFAULT_ACCOUNT)
    if not handle:
        return ""
    return (f'<nav role="navigation" aria-label="Primary"><a href="/{esc(handle)}" role="link" '
            f'aria-label="Profile" data-testid="AppTabBar_Profile_Link">Profile</a></nav>')


def follow_state(scenario, handle, profile, records):
    """"following" or "not_following", as the page shows it to whoever is signed in: signed out every profile
    shows Follow; the "follows" key ("none", "all") says whom another signed-in account follows; otherwise the
    profile's own "follow", and an unfollow that the signed-in account made."""
    by = signed_in_account(scenario)
    if by is None:
        return "not_following"
    follows = scenario.get("follows")
    if follows in ("none", "all"):
        return "following" if follows == "all" and not records.unfollowed(handle, by) else "not_following"
    if records.unfollowed(handle, by):
        return "not_following"
    return profile.get("follow", "following")


# ---------------------------------------------------------------- server


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "xsite"

    def log_message(self, fmt, *args):
        self.server.log.write((fmt % args) + "\n")
        self.server.log.flush()

    # -- responses

    def send(self, status, body, content_type="text/html; charset=utf-8"):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def send_json(self, value, status=200):
        self.send(status, json.dumps(value), "application/json")

    def stall(self):
        """Headers and a first byte, then nothing: whatever waits for it never ends."""
        self.send_response(200)
        self.send_header("Content-Type", "image/png")
        self.send_header("Content-Length", "1000000")
        self.end_headers()
        self.wfile.write(PIXEL_PNG[:8])
        self.wfile.flush()
        self.server.stopping.wait(STALL_SECONDS)
        self.close_connection = True

    def redirect(self, status, location):
        self.send_response(status)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.send_header("Cache-Control", "no-store")
        self.end_headers()

    def close_without_answer(self):
        """The connection ends before any answer: the browser's navigation fails."""
        self.close_connection = True
        self.connection.shutdown(socket.SHUT_RDWR)

    def send_page(self, status, title, body, state, options):
        delay = options.get("delay_ms", 0)
        if delay:
            time.sleep(delay / 1000)
        body = session_html(self.server.scenario.get()) + body
        self.send(status, page(title, body, state, stalled=options.get("never_loads", False)))

    # -- routes

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(url.path)
        query = urllib.parse.parse_qs(url.query)
        scenario = self.server.scenario.get()
        labels = dict(DEFAULT_LABELS, **scenario.get("labels", {}))

        if path == "/__xsite/records":
            return self.send_json(self.server.records.all())
        if path == "/__xsite/unfollows":
            return self.send_json([r for r in self.server.records.all() if r.get("kind") == "unfollow"])
        if path == "/__xsite/stall":
            return self.stall()
        if path == "/__xsite/never_loads":
            return self.send_page(200, "Never loads", "<main><p id=\"waiting\">Loading…</p></main>",
                                  {"page": "never_loads", "labels": labels}, {"never_loads": True})
        if path.startswith("/__xsite/profile_images/"):
            return self.send(200, PIXEL_PNG, "image/png")
        if path == "/__xsite/following_data":
            return self.following_data(scenario, query)
        if path == RELATIONSHIP_PATH:
            return self.relationship(scenario, query)

        raw = scenario.get("pages", {}).get(path) or scenario.get("pages", {}).get(self.path)
        if raw is not None:
            return self.send_page(raw.get("status", 200), raw.get("title", "X"), raw.get("html", ""),
                                  {"page": "raw", "labels": labels}, raw)

        segments = [s for s in path.split("/") if s]
        if not segments or segments == ["home"]:
            return self.send_page(200, "Home / X", '<main><h1 data-testid="home">Home</h1></main>',
                                  {"page": "home", "labels": labels}, {})
        if segments[0] in ("search", "explore", "i"):
            return self.send_page(200, "Search / X", '<main><h1>Search</h1></main>',
                                  {"page": "search", "labels": labels}, {})
        handle = segments[0]
        rest = segments[1:]
        if rest == ["following"]:
            return self.following_page(handle, scenario, labels)
        view = {(): "posts", ("with_replies",): "replies"}.get(tuple(rest))
        handle, profile = find_profile(scenario, handle)
        if view is None or profile is None:
            return self.send_page(404, "Profile / X",
                                  "<main><span>This account doesn’t exist</span></main>",
                                  {"page": "missing", "labels": labels}, {})
        if profile.get("broken_connection"):
            return self.close_without_answer()
        follow = follow_state(scenario, handle, profile, self.server.records)
        subscribed = bool(profile.get("subscribed", False))
        state = {
            "page": "profile",
            "handle": handle,
            "labels": labels,
            "follow": follow,
            "subscribed": subscribed,
            "confirm": profile.get("confirm", "dropdown" if subscribed else "sheet"),
            "follow_button_delay_ms": profile.get("follow_button_delay_ms", 0),
            "follow_state_delay_ms": profile.get("follow_state_delay_ms"),
            "confirm_delay_ms": profile.get("confirm_delay_ms", 0),
            "user_id": user_id(handle, profile),
            "unfollow_shown_early": bool(scenario.get("unfollow_shown_early", False)),
        }
        state.update(rendering_state(profile, view))
        options = dict(profile)
        if view == "replies":
            options = {"delay_ms": profile.get("replies_delay_ms", 0),
                       "never_loads": profile.get("replies_never_loads", False)}
        title = f"{profile.get('name', handle)} (@{handle}) / X"
        self.send_page(200, title, profile_body(handle, profile, scenario, view), state, options)

    def following_page(self, handle, scenario, labels):
        listing = scenario.get("following_lists", {}).get(handle, {})
        state = {
            "page": "following",
            "handle": handle,
            "labels": labels,
            "batch": int(listing.get("batch", 20)),
            "initial_delay_ms": listing.get("initial_delay_ms", 0),
            "cell_height": int(listing.get("cell_height", 72)),
            "keep_px": int(listing.get("keep_px", 1200)),
        }
        body = (
            '<main><div data-testid="primaryColumn"><h2>People you follow</h2>'
            '<p id="xsite-empty" hidden>You aren’t following anyone yet</p>'
            '<section aria-label="Timeline: Following">'
            '<div id="xsite-timeline" style="position:relative;min-height:1px"></div></section></div></main>'
        )
        self.send_page(200, f"People followed by @{handle} / X", body, state, listing)

    def following_data(self, scenario, query):
        handle = query.get("user", [""])[0]
        start = max(0, int(query.get("start", ["0"])[0]))
        count = max(1, int(query.get("count", ["20"])[0]))
        listing = scenario.get("following_lists", {}).get(handle, {})
        delay = listing.get("load_delay_ms", 0)
        if delay:
            time.sleep(delay / 1000)
        users = following_users(listing)
        self.send_json({"users": users[start:start + count], "done": start + count >= len(users)})

    def relationship(self, scenario, query):
        """The page's request for its follow state, answered after the profile's follow_state_delay_ms."""
        wanted = query.get("target_id", [""])[0]
        handle, profile = next(((h, p) for h, p in scenario.get("profiles", {}).items() if user_id(h, p) == wanted),
                               (None, {}))
        self.server.records.add({"kind": "relationship_request", "handle": handle})
        delay = profile.get("follow_state_delay_ms") or 0
        if delay:
            time.sleep(delay / 1000)
        following = handle is not None and follow_state(scenario, handle, profile, self.server.records) == "following"
        self.send_json({"relationship": {"target": {"id_str": wanted, "screen_name": handle},
                                         "source": {"following": following}}})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        path = urllib.parse.urlsplit(self.path).path
        if path == UNFOLLOW_PATH:
            return self.unfollow(urllib.parse.parse_qs(body.decode("utf-8", "replace")))
        if path != "/__xsite/record":
            return self.send(404, "not found", "text/plain")
        try:
            record = json.loads(body.decode("utf-8"))
        except ValueError:
            return self.send(400, "bad record", "text/plain")
        if not isinstance(record, dict):
            return self.send(400, "bad record", "text/plain")
        self.server.records.add(record)
        self.send_json({"ok": True})

    def unfollow(self, form):
        """The page's unfollow request, as X's API takes it: a form naming the account by user_id. Taken, or
        refused with 429 as X's rate limit does, after unfollow_answer_delay_ms; or sent elsewhere at once, as a
        proxy or a captive portal does (unfollow_redirect)."""
        scenario = self.server.scenario.get()
        wanted = form.get("user_id", [""])[0]
        handle = next((h for h, p in scenario.get("profiles", {}).items() if user_id(h, p) == wanted), None)
        if handle is None:
            return self.send_json({"errors": [{"code": 108, "message": "Cannot find specified user."}]}, 404)
        request = {"handle": handle, "via": form.get("xsite_via", [""])[0],
                   "page": urllib.parse.urlsplit(self.headers.get("Referer", "")).path,
                   "by": signed_in_account(scenario)}
        self.server.records.add(dict({"kind": "api_request", "path": self.path}, **request))
        # Only the first hop is sent on, so that a redirect back to the API with a query is taken.
        redirect = scenario.get("unfollow_redirect")
        if redirect and not urllib.parse.urlsplit(self.path).query:
            self.server.records.add(dict({"kind": "unfollow_redirected", "status": redirect}, **request))
            return self.redirect(int(redirect), scenario.get("unfollow_redirect_to", "https://x.com/home"))
        refused = bool(scenario.get("rate_limited"))
        delay = scenario.get("unfollow_answer_delay_ms", 0)
        if delay:
            time.sleep(delay / 1000)
        if refused:
            self.server.records.add(dict({"kind": "unfollow_refused"}, **request))
            return self.send_json({"errors": [{"code": 88, "message": "Rate limit exceeded."}]}, 429)
        self.server.records.add(dict({"kind": "unfollow"}, **request))
        self.send_json({"id": int(wanted), "screen_name": handle, "following": False})


def make_certificate(folder):
    cert = os.path.join(folder, "cert.pem")
    key = os.path.join(folder, "key.pem")
    if not (os.path.exists(cert) and os.path.exists(key)):
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=x.com",
             "-addext", "subjectAltName=DNS:x.com,DNS:twitter.com"],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--dir", required=True, help="folder for the certificate, port, log and records")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    cert, key = make_certificate(args.dir)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.scenario = Scenario(args.scenario)
    server.records = Records(os.path.join(args.dir, "records.jsonl"))
    server.stopping = threading.Event()
    server.log = open(os.path.join(args.dir, "server.log"), "a", encoding="utf-8")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    # The handshake runs in the request's own thread, so a slow client blocks no one.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)

    port_file = os.path.join(args.dir, "port")
    with open(port_file + ".tmp", "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".tmp", port_file)
    try:
        server.serve_forever()
    finally:
        server.stopping.set()


if __name__ == "__main__":
    main()

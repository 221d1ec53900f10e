#!/usr/bin/env python3
"""Compresses every file of the page's build output to a raw brotli stream and
writes them as one C++ source of byte arrays with their paths and types."""
import os
import subprocess
import sys

CONTENT_TYPES = {
    ".html": "text/html",
    ".js": "text/javascript",
    ".mjs": "text/javascript",
    ".css": "text/css",
    ".json": "application/json",
    ".svg": "image/svg+xml",
    ".png": "image/png",
    ".ico": "image/x-icon",
    ".jpg": "image/jpeg",
    ".webp": "image/webp",
    ".woff": "font/woff",
    ".woff2": "font/woff2",
    ".ttf": "font/ttf",
    ".txt": "text/plain",
}


def compress(path, brotli):
    return subprocess.run([brotli, "-c", "-q", "11", path], check=True, capture_output=True).stdout


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    dist, output, brotli = sys.argv[1], sys.argv[2], sys.argv[3]
    entries = []
    for root, _, files in os.walk(dist):
        for name in sorted(files):
            full = os.path.join(root, name)
            url_path = "/" + os.path.relpath(full, dist).replace(os.sep, "/")
            content_type = CONTENT_TYPES.get(os.path.splitext(name)[1].lower(), "application/octet-stream")
            entries.append((url_path, content_type, os.path.getsize(full), compress(full, brotli)))
    entries.sort()
    lines = ['#include "shell/embedded_assets.h"', "", "namespace shell {", "namespace {"]
    for index, (_, _, _, data) in enumerate(entries):
        body = ",".join(str(b) for b in data)
        lines.append(f"const unsigned char asset_{index}[] = {{{body}}};")
    lines.append("const EmbeddedAsset assets[] = {")
    for index, (url_path, content_type, size, data) in enumerate(entries):
        lines.append(f"    {{{c_string(url_path)}, {c_string(content_type)}, asset_{index}, {len(data)}, {size}}},")
    if not entries:
        lines.append('    {"", "", nullptr, 0, 0},')
    lines += ["};", "}  // namespace", "",
              "std::span<const EmbeddedAsset> embedded_assets() {",
              f"  return std::span<const EmbeddedAsset>(assets, {len(entries)});",
              "}", "", "}  // namespace shell", ""]
    tmp = output + ".tmp"
    with open(tmp, "w") as out:
        out.write("\n".join(lines))
    os.replace(tmp, output)


if __name__ == "__main__":
    main()

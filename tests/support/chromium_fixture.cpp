/*
 * Runs the helper processes that browser tests talk to: a Python fake site, a headless Chromium
 * pointed at it, and a Python fake debugging endpoint. Each starts as a BackgroundProcess and
 * writes its port to a file that the fixture polls. Plain loopback HTTP over raw sockets reaches
 * the endpoints, reading only up to Content-Length because the connection may stay open. The fake
 * site takes its scenario from a JSON file that is replaced atomically and writes one JSON record
 * per line, which the fixture reads back and filters.
 */
#include "chromium_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

using Clock = std::chrono::steady_clock;

namespace {

// One budget for each helper to start, and the pause between polls of a file or endpoint.
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kPollInterval = std::chrono::milliseconds(50);

std::filesystem::path xsite_dir() { return std::filesystem::path(CORVANE_TEST_SOURCE_DIR) / "tests" / "xsite"; }

// Writes beside the target and renames, so a reader never sees half a file.
void write_atomically(const std::filesystem::path& path, const std::string& content) {
  // The temporary file sits in the same folder, so the rename stays on one file system and
  // replaces the target in one step.
  auto temporary = path;
  temporary += ".tmp";
  write_file(temporary, content);
  std::filesystem::rename(temporary, path);
}

// The first line of a file that another process writes, once it holds a number.
int wait_for_port_file(const std::filesystem::path& path, BackgroundProcess& process, const std::string& what) {
  const auto deadline = Clock::now() + kStartTimeout;
  while (Clock::now() < deadline) {
    // A helper that has exited fails the wait at once instead of after the full 30 s.
    if (!process.running()) throw std::runtime_error(what + " ended while starting");
    std::ifstream in(path);
    int port = 0;
    // An empty or half-written file fails the read or gives no positive number, so the loop tries
    // again.
    if (in >> port && port > 0) return port;
    std::this_thread::sleep_for(kPollInterval);
  }
  throw std::runtime_error(what + " did not start within " + std::to_string(kStartTimeout.count()) + " s");
}

class Socket {
 public:
  // The descriptor is -1 if socket fails, and callers check fd().
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The size of the whole response once its head is in and names a Content-Length.
std::optional<std::size_t> complete_size(const std::string& response) {
  auto head_end = response.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  std::string head = response.substr(0, head_end);
  // The head is lowercased so the field name matches in any case. Searching from "\r\n" keeps the
  // match out of the status line.
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  auto field = head.find("\r\ncontent-length:");
  if (field == std::string::npos) return std::nullopt;
  // 17 is the length of "\r\ncontent-length:", and stoul skips the spaces after the colon. For
  // example, a 100-byte head with Content-Length: 5 gives 100 + 4 + 5 = 109 bytes.
  return head_end + 4 + std::stoul(head.substr(field + 17));
}

}  // namespace

std::string http_get_local(int port, const std::string& path, std::chrono::milliseconds timeout) {
  return http_request_local(port, "GET", path, timeout);
}

// Returns only the body of a 200 answer, and an empty string on any failure, so callers can poll
// until they get a non-empty result.
std::string http_request_local(int port, const std::string& method, const std::string& path,
                               std::chrono::milliseconds timeout) {
  Socket socket;
  if (socket.fd() < 0) return "";
  timeval limit{};
  // Splits the time-out into a timeval: 2500 ms gives 2 s and 500000 µs. Both directions use it,
  // so a silent peer ends the read.
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address = loopback(port);
  if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "";
  const std::string request =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a closed peer into a failed send rather than a SIGPIPE.
  if (::send(socket.fd(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return "";
  }
  // Chromium keeps the connection open after its answer: read up to Content-Length.
  std::string response;
  std::optional<std::size_t> expected_size;
  char buffer[8192];
  // Reading stops once the full size is known and reached, or when recv ends with a close, an
  // error or the receive time-out.
  while (!expected_size || response.size() < *expected_size) {
    ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    response.append(buffer, static_cast<size_t>(n));
    expected_size = complete_size(response);
  }
  auto head_end = response.find("\r\n\r\n");
  // Offset 8 falls just after "HTTP/1.x", so this checks for status code 200.
  const bool ok = response.starts_with("HTTP/1.") && response.compare(8, 5, " 200 ") == 0;
  if (!ok || head_end == std::string::npos) return "";
  return response.substr(head_end + 4);
}

int unused_local_port() {
  Socket socket;
  sockaddr_in address = loopback(0);
  if (socket.fd() < 0 || ::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot find a free local port");
  }
  socklen_t length = sizeof address;
  // This reads back the port the kernel chose for the port-0 bind.
  getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length);
  // Bound but never listening, and closed on return: a connection there is refused.
  return ntohs(address.sin_port);
}

SilentListener::SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  // The kernel completes the handshakes into the backlog; nothing ever reads them.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot listen on a local port");
  }
  // The port comes from getsockname, since port 0 let the kernel choose it.
  port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() { ::close(fd_); }

// The scenario file is written before the server starts, so the server finds it at once; the
// server writes the port it took into dir_/port.
FakeSite::FakeSite(const nlohmann::json& scenario) {
  set_scenario(scenario);
  server_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"python3", (xsite_dir() / "server.py").string(), "--scenario",
                               (dir_ / "scenario.json").string(), "--dir", dir_.path().string()});
  port_ = wait_for_port_file(dir_ / "port", *server_, "the fake site");
}

FakeSite::~FakeSite() = default;

// This may also be called while the server runs; the rename means the server never reads a partial
// file.
void FakeSite::set_scenario(const nlohmann::json& scenario) {
  write_atomically(dir_ / "scenario.json", scenario.dump(2));
}

std::vector<nlohmann::json> FakeSite::records() const {
  std::vector<nlohmann::json> records;
  std::ifstream in(dir_ / "records.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    // The server may be half-way through the last line.
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_discarded()) records.push_back(std::move(record));
  }
  return records;
}

std::vector<nlohmann::json> FakeSite::unfollows() const {
  std::vector<nlohmann::json> unfollows;
  // Only records whose kind is "unfollow" are kept, and a record without a kind counts as none.
  for (auto& record : records()) {
    if (record.value("kind", "") == "unfollow") unfollows.push_back(record);
  }
  return unfollows;
}

std::vector<std::string> FakeSite::unfollowed_handles() const {
  std::vector<std::string> handles;
  // A record without a handle gives an empty string, keeping one entry per unfollow.
  for (const nlohmann::json& record : unfollows()) handles.push_back(record.value("handle", ""));
  return handles;
}

bool FakeSite::wait_for_records(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                                std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // done is checked before the deadline, so it runs at least once even with a zero time-out, and
    // once more if the last sleep crosses the deadline.
    if (done(records())) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

Chromium::Chromium(const FakeSite& site, const ChromiumOptions& options) {
  // Both mapped hosts resolve to the fake site's loopback port.
  const std::string site_address = "127.0.0.1:" + std::to_string(site.port());
  const auto profile = dir_ / "profile";
  std::vector<std::string> argv = {
      "chromium",
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--ignore-certificate-errors",
      "--user-data-dir=" + profile.string(),
      "--remote-debugging-port=0",
      "--log-level=3",
      // Every other host fails to resolve: the tests never leave this machine.
      "--host-resolver-rules=MAP x.com " + site_address + ", MAP twitter.com " + site_address +
          ", MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
  };
  // Headless Chromium takes one start address; the other tabs are opened below.
  argv.push_back(options.start_urls.empty() ? "about:blank" : options.start_urls.front());
  process_ = std::make_unique<BackgroundProcess>(argv);
  // Port 0 lets Chromium pick a free port; it writes the one it took here.
  port_ = wait_for_port_file(profile / "DevToolsActivePort", *process_, "chromium");
  endpoint_ = "http://127.0.0.1:" + std::to_string(port_);
  // One deadline covers both the endpoint answering and the start tabs showing their addresses.
  const auto deadline = Clock::now() + kStartTimeout;
  // DevToolsActivePort can appear before the endpoint serves requests; an empty answer means it is
  // not ready yet.
  while (http_get_local(port_, "/json/version").empty()) {
    if (Clock::now() >= deadline) throw std::runtime_error("chromium's debugging endpoint did not answer");
    std::this_thread::sleep_for(kPollInterval);
  }
  // Each start address after the first is opened with PUT /json/new?address on the debugging
  // endpoint.
  for (std::size_t i = 1; i < options.start_urls.size(); ++i) {
    if (http_request_local(port_, "PUT", "/json/new?" + options.start_urls[i]).empty()) {
      throw std::runtime_error("chromium did not open " + options.start_urls[i]);
    }
  }
  wait_for_start_tabs(options.start_urls, deadline);
}

// Tabs report their address once they have it; tests compare against it.
void Chromium::wait_for_start_tabs(const std::vector<std::string>& urls, Clock::time_point deadline) const {
  // Every requested address must appear among the targets' url fields; with no start addresses
  // this holds at once.
  auto all_shown = [&] {
    std::vector<std::string> shown;
    for (const auto& target : list_targets()) shown.push_back(target.value("url", ""));
    return std::all_of(urls.begin(), urls.end(), [&](const std::string& url) {
      return std::find(shown.begin(), shown.end(), url) != shown.end();
    });
  };
  while (!all_shown()) {
    if (Clock::now() >= deadline) throw std::runtime_error("chromium's start tabs did not show their addresses");
    std::this_thread::sleep_for(kPollInterval);
  }
}

Chromium::~Chromium() = default;

// Kills Chromium's whole process group and reaps it.
void Chromium::kill() { process_->kill(); }

ContextlessBrowser::ContextlessBrowser() {
  // Runs fake_devtools.py with its own folder and keeps only its address, taken from the port file
  // it writes.
  server_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"python3", (xsite_dir() / "fake_devtools.py").string(), "--dir", dir_.path().string()});
  endpoint_ = "http://127.0.0.1:" + std::to_string(wait_for_port_file(dir_ / "port", *server_, "the fake browser"));
}

ContextlessBrowser::~ContextlessBrowser() = default;

nlohmann::json Chromium::list_targets() const {
  // An unreachable endpoint gives an empty body, which fails to parse. That and any non-array
  // answer become an empty array, so callers keep polling.
  auto targets = nlohmann::json::parse(http_get_local(port_, "/json/list"), nullptr, false);
  return targets.is_array() ? targets : nlohmann::json::array();
}

}  // namespace testing_support

// serve-ui: the embedded pages on 127.0.0.1 with a bridge to the Service, so
// a browser (or a page test) drives the real program the way the window does.
//
// The page's own files are public (they are the embedded ones). Every call
// to the bridge must prove it knows the random token printed at start: the
// start address carries it in its fragment ("#token="), which browsers never
// send; the page moves it to its tab's session storage and sends it in the
// header X-Qorv-Token. It is never a cookie: cookies are not kept apart by
// port, so any other service on 127.0.0.1 the browser visits would receive
// it. The Host header must name the loopback address with the server's
// port, so a page of another site that rebinds its name to 127.0.0.1 cannot
// reach the bridge. Nothing listens beyond loopback.
//
//   GET  /…             the embedded files ("/" is index.html)
//   POST /api/call      {"method", "payload"} → the envelope text
//   GET  /api/events    server-sent events "state" with every View
//
// With test hooks on (never by default), two more endpoints let page tests
// show states the Service cannot reach yet:
//   POST /api/test/overlay  an object whose keys replace those of every View
//                           the server hands out; then a change is announced
//   POST /api/test/push     a View sent as is to the event streams
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qorv::app {
class Service;
}

namespace qorv::tools {

struct UiFile {
  std::string_view path;  // relative, "/" separated, e.g. "screens/home.js"
  std::string_view data;
};

struct UiServerOptions {
  std::uint16_t port = 0;            // 0 picks a free port
  std::span<const UiFile> files;     // sorted by path
  bool testHooks = false;
  std::string token;                 // empty: a fresh random token
};

class UiServer {
 public:
  // Listens on 127.0.0.1 and registers a View listener with the Service (the
  // listener outlives the server harmlessly: it only feeds open streams).
  static Result<std::unique_ptr<UiServer>> Start(app::Service& service, UiServerOptions options);
  virtual ~UiServer() = default;

  virtual std::uint16_t Port() const = 0;
  virtual const std::string& Token() const = 0;
  // The address to open first: http://127.0.0.1:PORT/#token=TOKEN.
  virtual std::string StartURL() const = 0;
  // Closes the listener and every connection and waits for their threads.
  virtual void Stop() = 0;
};

// qorvsctl serve-ui [--port P] [--test-hooks]: serves the embedded pages,
// prints the start address on standard output, starts the Service and blocks
// until SIGINT or SIGTERM. The caller shuts the Service down afterwards.
int ServeUi(app::Service& service, std::span<const std::string> args);

}  // namespace qorv::tools

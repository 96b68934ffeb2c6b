// serve-ui's reading of an HTTP/1.1 request head, apart from the sockets so
// that it can be fuzzed. Only what serve-ui needs: the method, the path, the
// query, the headers (names lower-cased) and the body's length; chunked
// bodies, repeated Host or Content-Length headers and anything malformed are
// refused rather than guessed at.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace qorv::tools::http {

constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::size_t contentLength = 0;
  std::string body;
};

enum class ParseStatus { kOk, kBad, kTooLarge };

// head: the request's bytes up to, not including, the blank line.
ParseStatus ParseHead(std::string_view head, Request& req);

std::string Lower(std::string s);

}  // namespace qorv::tools::http

// The few DNS messages the engine reads and writes: A/AAAA questions and the
// address answers to them. Input comes from the network and from local
// programs, so parsing checks every length and follows at most a few
// compression pointers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace qorv::core::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAAAA = 28;

struct Question {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::string name;  // lower case, no trailing dot
  std::uint16_t type = 0;
  std::uint16_t qclass = 1;
};

struct Record {
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
  std::string data;  // 4 or 16 address bytes for A/AAAA
};

struct Response {
  std::uint16_t id = 0;
  std::uint8_t rcode = 0;
  // The question the answer says it is for; questions == 1 for any answer
  // to one of our queries.
  unsigned questions = 0;
  std::string name;  // of the first question, lower case
  std::uint16_t type = 0;
  std::uint16_t qclass = 0;
  std::vector<Record> answers;  // A and AAAA only
};

Result<std::string> EncodeQuery(std::uint16_t id, std::string_view name, std::uint16_t type);
Result<Question> ParseQuery(std::span<const char> msg);
Result<Response> ParseResponse(std::span<const char> msg);
// An answer to q with the given records (rcode 0) or an error code.
std::string EncodeAnswer(const Question& q, const std::vector<Record>& records, std::uint8_t rcode);

}  // namespace qorv::core::dns

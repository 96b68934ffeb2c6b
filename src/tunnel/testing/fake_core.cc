// A stand-in core process for the engine's tests: it speaks the pipe
// protocol and misbehaves on request. The behaviour is the config line's
// text (the real core's configs are JSON, so none collides with these).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace {

void DrainInput() {
  char buf[4096];
  while (::read(0, buf, sizeof buf) > 0) {
  }
}

void Say(const std::string& line) {
  const std::string out = line + "\n";
  (void)!::write(1, out.data(), out.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--qorvs-core") != 0) return 9;
  std::string line;
  if (!std::getline(std::cin, line)) {
    Say("error no config");
    return 2;
  }
  if (line == "ok") {
    Say("ok");
    DrainInput();
    return 0;
  }
  if (line == "chatty") {
    // Much more output than any pipe holds: the parent must drain it.
    Say("ok");
    const std::string junk(65536, 'x');
    for (int i = 0; i < 32; ++i) (void)!::write(1, junk.data(), junk.size());
    DrainInput();
    return 0;
  }
  if (line == "crash-after-ok") {
    Say("ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::_Exit(3);
  }
  if (line == "stats") {
    // Answers counter requests, each after noise that a parent must skip:
    // a line far longer than any report and a report that is not one.
    Say("ok");
    std::uint64_t asked = 0;
    while (std::getline(std::cin, line)) {
      if (line != "stats") continue;
      ++asked;
      Say(std::string(100000, 'x'));
      Say("stats 12 x");
      Say("stats " + std::to_string(1000 * asked) + " " + std::to_string(asked));
    }
    return 0;
  }
  if (line == "traffic") {
    // A core with an adapter: the programs' traffic after the node's bytes,
    // in the first answer only; later answers have the node's alone.
    Say("ok");
    std::uint64_t asked = 0;
    while (std::getline(std::cin, line)) {
      if (line != "stats") continue;
      ++asked;
      Say(asked == 1 ? "stats 10 20 7000 80" : "stats " + std::to_string(10 * asked) + " 20");
    }
    return 0;
  }
  if (line == "never-answer") {
    DrainInput();
    return 0;
  }
  if (line == "silent-exit") return 0;
  if (line == "ignore-eof") {
    Say("ok");
    DrainInput();
    // Bounded so a broken test cannot leave it behind for long.
    std::this_thread::sleep_for(std::chrono::seconds(20));
    return 0;
  }
  if (line.rfind("fail ", 0) == 0) {
    Say("error start core: " + line.substr(5));
    return 1;
  }
  if (line.rfind("size ", 0) == 0) {
    // Answers with the length of the line it got, so the parent can check
    // that a large config arrived whole.
    Say("error got " + std::to_string(line.size()));
    return 1;
  }
  Say("error unknown behaviour");
  return 1;
}

// One child process with pipes to its standard input and output; its error
// output is discarded. The platform backends live in linux/ and windows/.
//
// Threading: WriteInput and CloseInput may be called from different threads
// (a close makes a running write fail promptly); ReadOutput from one reader
// thread; Wait from one waiter thread; Kill from any thread, also after the
// child ended (it then does nothing: the process id is never reused under
// us because Wait only reaps after it marked the child as gone).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qorv::tunnel {

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Writes all bytes; fails with "input closed" after CloseInput.
  virtual Result<void> WriteInput(std::string_view bytes) = 0;
  virtual void CloseInput() = 0;
  // Up to n bytes of standard output: the count, 0 at its end, -1 on failure.
  virtual long ReadOutput(char* buffer, std::size_t n) = 0;
  // Waits for the end: success for exit code 0, else "exit status N" or
  // "killed by signal N".
  virtual Result<void> Wait() = 0;
  virtual void Kill() = 0;
};

// Starts program with args (after the program path). Every pipe end is
// non-inheritable except the child's own standard handles.
Result<std::unique_ptr<ChildProcess>> SpawnChild(const std::string& program, const std::vector<std::string>& args);

// The path of the running program.
Result<std::string> SelfExecutable();

// The file name of the lean core executable ("qorvs-core", with ".exe" on
// Windows).
extern const char* const kCoreExecutableName;

// The program to start as the core process: the lean core executable beside
// the running program, or, in a build tree, the one the same build made;
// otherwise the running program itself, which can act as the core too. Both
// places derive from our own path alone (never from the environment or a
// search path), and a core that is less trusted than we are is not taken.
Result<std::string> CoreExecutable();

}  // namespace qorv::tunnel

// Ctrl-C during a long command: the first SIGINT only raises a flag that the command looks
// at between steps, so that it can say what it has done before it ends; a second one ends
// the tool at once, as usual.
#ifndef ZELVO_CLI_INTERRUPT_H_
#define ZELVO_CLI_INTERRUPT_H_

namespace Zelvo {
namespace Cli {

// The exit status of a command ended by SIGINT (128 + 2), as shells report it.
inline constexpr int kExitInterrupted = 130;

// Takes SIGINT over for the life of the object.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // Whether a SIGINT came since the guard was made.
  static bool Interrupted();
};

}  // namespace Cli
}  // namespace Zelvo

#endif  // ZELVO_CLI_INTERRUPT_H_

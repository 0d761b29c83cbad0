// How the io_uring program's event loops set up their rings. Linked into
// that program alone (CMake): Asio's call to io_uring_queue_init is routed
// here by the linker (--wrap), since Asio 1.22 sets up every ring with no
// flags and has no way to be given any.
//
// With no flags, the kernel posts a completion that arrives while the
// ring's thread runs in user space by interrupting that thread's core (an
// inter-processor interrupt, then the completion's work in the kernel): on
// a loop that computes a batch while its clients' bytes arrive, one
// interrupt per arrival, several per handshake once the loops that share a
// listener are woken by each connection. Each ring here belongs to one
// loop, whose thread alone submits to it and waits on it, and which enters
// the kernel again within one pass over its handlers: so the completions
// are posted then instead (IORING_SETUP_COOP_TASKRUN), and the ring says
// when some wait to be (IORING_SETUP_TASKRUN_FLAG), so that liburing's
// look at the ring without waiting enters the kernel for them. A thread
// asleep on its ring is still woken by a completion.
//
// A kernel before 5.19 refuses the flags (EINVAL): the ring is then set up
// as Asio asked.
#include <cerrno>

#include <asio/version.hpp>
#include <liburing.h>

static_assert(ASIO_VERSION / 100 == 1022,
              "the rings' flags are given where Asio 1.22 sets them up (io_uring_queue_init): read it again");

extern "C" {

int __real_io_uring_queue_init(unsigned entries, struct io_uring* ring, unsigned flags);

int __wrap_io_uring_queue_init(unsigned entries, struct io_uring* ring, unsigned flags) {
  io_uring_params params{};
  params.flags = flags | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;
  const int result = io_uring_queue_init_params(entries, ring, &params);
  if (result != -EINVAL) return result;
  return __real_io_uring_queue_init(entries, ring, flags);
}

}  // extern "C"

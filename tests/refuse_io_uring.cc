// refuse-io-uring ERRNO PROGRAM [ARGS...]: runs PROGRAM with io_uring_setup
// failing with ERRNO ("ENOSYS", "EPERM" or "ENOMEM"), as under a
// container's seccomp profile, on a kernel built without io_uring or with
// no memory left for a ring; every other call passes.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: refuse-io-uring ENOSYS|EPERM|ENOMEM PROGRAM [ARGS...]\n");
    return 2;
  }
  unsigned error;
  if (std::strcmp(argv[1], "ENOSYS") == 0) {
    error = ENOSYS;
  } else if (std::strcmp(argv[1], "EPERM") == 0) {
    error = EPERM;
  } else if (std::strcmp(argv[1], "ENOMEM") == 0) {
    error = ENOMEM;
  } else {
    std::fprintf(stderr, "refuse-io-uring: unknown errno %s\n", argv[1]);
    return 2;
  }
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("refuse-io-uring: seccomp");
    return 1;
  }
  ::execv(argv[2], argv + 2);
  std::perror("refuse-io-uring: exec");
  return 127;
}

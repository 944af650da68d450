#include "tools/vt4http/head_deadline.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/common/wait_for.h"

namespace {

// True when the far end of |fd|'s pair has seen the end of the stream.
bool Ended(int far) {
  pollfd p{far, POLLIN, 0};
  char c;
  return poll(&p, 1, 0) == 1 && recv(far, &c, 1, MSG_DONTWAIT) == 0;
}

struct Pair {
  int fd[2] = {-1, -1};
  Pair() { socketpair(AF_UNIX, SOCK_STREAM, 0, fd); }
  ~Pair() {
    close(fd[0]);
    close(fd[1]);
  }
};

// An armed connection is shut down once its time is up; a disarmed one (its head came) and one
// armed with no deadline set are left alone.
TEST(HeadDeadline, ShutsDownOnlyConnectionsStillWaiting) {
  vt4::tools::vt4http::CHeadDeadline deadline;
  deadline.Start(1);
  Pair late, in_time;
  deadline.Arm(&late, late.fd[0]);
  deadline.Arm(&in_time, in_time.fd[0]);
  deadline.Disarm(&in_time);
  EXPECT_EQ(deadline.Armed(), 1u);
  EXPECT_FALSE(Ended(late.fd[1]));
  EXPECT_TRUE(vt4::test::WaitFor([&] { return Ended(late.fd[1]); }, 5000));
  EXPECT_EQ(deadline.Armed(), 0u);
  EXPECT_EQ(deadline.Expired(), 1u);
  EXPECT_FALSE(Ended(in_time.fd[1]));
  deadline.Stop();

  vt4::tools::vt4http::CHeadDeadline none;
  none.Start(0);
  Pair kept;
  none.Arm(&kept, kept.fd[0]);
  EXPECT_EQ(none.Armed(), 0u);
}

}  // namespace

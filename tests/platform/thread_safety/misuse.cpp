// Compiled with -Wthread-safety -Werror: must be rejected. If it compiles, the annotations in
// platform/mutex.h have stopped reaching the compiler and the clang build checks nothing.
#include "platform/mutex.h"

struct Account {
  vt4::platform::Mutex lock;
  int balance VT4_GUARDED_BY(lock) = 0;
  void Deposit(int n) { balance += n; }
};

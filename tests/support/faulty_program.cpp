// A program image that misbehaves, for the tests of what a device does with a program's
// own faults. Linked as a program image is: exit and abort wrapped to the platform's.
#include <cstdlib>

extern "C" {
int faulty_null_write(int value) {
  volatile int* volatile p = nullptr;
  *p = value;
  return 0;
}
int faulty_divide(int num, int den) {
  volatile int d = den;
  return num / d;
}
int faulty_abort() { std::abort(); }
int faulty_exit(int code) { std::exit(code); }
}

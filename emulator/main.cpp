/*
 * Prints that devemu is not built yet, then exits with status 0.
 */
#include <cstdio>
int main() {
  std::puts("devemu: not built yet");
  return 0;
}

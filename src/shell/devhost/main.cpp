// The development host (placeholder until it lands).
#include <cstdio>

int main() {
  std::fputs("skarvel-devhost: not built\n", stderr);
  return 1;
}

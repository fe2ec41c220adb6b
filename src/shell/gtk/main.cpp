// The desktop program (placeholder until the GTK shell lands).
#include <cstdio>

int main() {
  std::fputs("falha ao iniciar o Skarvel: desktop shell not built\n", stderr);
  return 101;
}

// Process entry of Quillmere's native host.
#include <cstdio>

int main() {
  std::printf("quillmere 0.1.0\n");
  return 0;
}

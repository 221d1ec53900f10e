#include <iostream>

int main() {
  std::cerr << "corvane: the window is not built yet\n";
  return 1;
}

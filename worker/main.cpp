#include <iostream>

int main() {
  std::cerr << "brantel: no sub-commands are built yet\n";
  return 1;
}

#include "auto_unfollow.h"

#include <iostream>

int run_auto_unfollow(const std::string&, const std::string&, std::int64_t, std::int64_t,
                      const std::optional<std::string>&) {
  std::cerr << "auto_unfollow is not built yet\n";
  return 1;
}

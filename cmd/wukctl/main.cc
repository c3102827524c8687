// wukctl: the companion client of the wukd daemon (the commands: root.h).
#include <string>
#include <vector>

#include "cmd/wukctl/root.h"

int main(int argc, char** argv) {
  return wukctl::Main(std::vector<std::string>(argv + 1, argv + argc));
}

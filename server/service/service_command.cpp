#include "server/service/service_command.hpp"

#include <cstdlib>
#include <iostream>

namespace vorn {

void run_service_command(const std::vector<std::string>& args) {
    std::cerr << "The " << (args.empty() ? std::string("service") : args.front())
              << " command is not available on this platform\n";
    std::exit(1);
}

}  // namespace vorn

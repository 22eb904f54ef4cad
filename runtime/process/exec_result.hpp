// What the ExecResult task posts back to its driver thread. Filled in with its module.
#pragma once

namespace vorn {

struct ExecResult {};

}  // namespace vorn

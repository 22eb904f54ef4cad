// What an HTTP request task posts back to its driver thread. Filled in with the fetch module.
#pragma once

namespace vorn {

struct FetchHeadEvent {};
struct FetchChunkEvent {};

}  // namespace vorn

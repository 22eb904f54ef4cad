// What the Coap task posts back to its driver thread. Filled in with its module.
#pragma once

namespace vorn {

struct CoapEvent {};

}  // namespace vorn

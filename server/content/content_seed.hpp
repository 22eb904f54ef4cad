// The first start fills the models and images folders with the built-in sample house and picture.
#pragma once

namespace vorn {

// For the models and then the images folder: when nothing is at its path yet, makes it and writes
// the top-level files of its built-in tree. A failure is said on standard error; start-up goes on.
void seed_models_and_images();

}  // namespace vorn

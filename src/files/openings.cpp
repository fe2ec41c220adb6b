#include "files/openings.hpp"

namespace sk {

OpeningRegistry& file_openings() {
  // Never destroyed: an opening may still end on a worker thread while the process exits.
  static auto& r = *new OpeningRegistry;
  return r;
}

}  // namespace sk

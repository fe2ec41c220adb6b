#include "files/openings.hpp"

namespace sk {

OpeningRegistry& file_openings() {
  static OpeningRegistry r;
  return r;
}

}  // namespace sk

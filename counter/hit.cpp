#include "counter/hit.h"

#include "store/data_file_store.h"

namespace wickerbell {

CounterUpdate UpdateCounter(const std::string& path, const CounterRequest& request) {
    return UpdateDataFile(path, request);
}

}  // namespace wickerbell

#pragma once
// The outcome of one widget manager request, handed from the widget manager client to the widget service.

#include <cstdint>
#include <string>

namespace kelo {

struct WidgetRequestResult {
    int32_t kind = 0;
    int32_t status = 0;  // 1 progress, 3 done, 4 failed
    std::string wid;
    std::string reply;
    std::string package;
    int32_t progress = 0;
    // The widget service's sign-in generation when it posted the result (0: not posted by it).
    uint32_t generation = 0;
};

}  // namespace kelo

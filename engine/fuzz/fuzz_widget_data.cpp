// A widget's saved data (data_widget.dat) and its manifest's attribute section as the engine reads them,
// then the calls the widget's page script makes with their XML arguments. Besides the sanitizers it
// checks that what a page stores reads back the same in the next run.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/UserSession.h"
#include "engine/WidgetInstance.h"
#include "platform/Registry.h"

namespace {

namespace fs = std::filesystem;

struct Folders {
    std::string root, unpack, data;
};

const Folders& Setup() {
    // Never destroyed: the clean-up at exit still needs the names.
    static const Folders& folders = *new Folders([] {
        const char* tmp = getenv("TMPDIR");
        Folders f;
        f.root =
            std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_widget_data-" + std::to_string(getpid()) + "/";
        f.unpack = f.root + "unpack/";
        fs::create_directories(f.root + "install/widgets");
        fs::create_directories(f.unpack);
        setenv("KELO_REGISTRY", (f.root + "registry.conf").c_str(), 1);
        auto key = kelo::RegistryKey::Create(kelo::HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo");
        if (!key || !key->SetString("Install_Dir", f.root + "install/")) std::abort();
        f.data = f.root + "install/widgets/w1/data_widget.dat";
        std::atexit([] { fs::remove_all(Setup().root); });
        return f;
    }());
    return folders;
}

// An XML reader takes every line end as LF, also inside CDATA: a stored CR comes back as LF.
std::string LineEnds(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
            continue;
        }
        out += '\n';
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    return out;
}

const char* const kCalls[] = {"AddMenuItem",   "DeleteMenuItem", "ModifyMenuItem",
                              "GetWidgetData", "SetWidgetData",  "Other"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Folders& folders = Setup();
    FuzzedDataProvider provider(data, size);
    kelo::WidgetInstance instance;
    instance.info.id = "w1";
    instance.info.unpackFolder = folders.unpack;
    instance.info.width = provider.ConsumeIntegralInRange<int32_t>(0, INT32_MAX);
    instance.info.height = provider.ConsumeIntegralInRange<int32_t>(0, INT32_MAX);
    std::ofstream(folders.unpack + "index.xml", std::ios::binary | std::ios::trunc)
        << provider.ConsumeRandomLengthString(2048);
    fs::create_directories(fs::path(folders.data).parent_path());
    std::ofstream(folders.data, std::ios::binary | std::ios::trunc)
        << provider.ConsumeRandomLengthString(2048);

    kelo::ReadWidgetData(instance);
    kelo::WidgetMenu menu{{1, "first", false}, {kelo::kWidgetMenuAnchor, "anchor", false}};
    while (provider.remaining_bytes() > 0) {
        const char* call = kCalls[provider.ConsumeIntegralInRange<size_t>(0, std::size(kCalls) - 1)];
        std::vector<std::string> arguments;
        // The page's text reaches the engine as a C string.
        if (provider.ConsumeBool()) arguments.push_back(provider.ConsumeRandomLengthString(512).c_str());
        std::string result;
        kelo::HandleWidgetDataCall(instance, call, arguments, result);
        if (provider.ConsumeBool()) {
            std::string invoke;
            kelo::InvokeWidgetMenuItem(
                instance, kelo::kWidgetMenuCommandFirst + provider.ConsumeIntegral<uint8_t>(), invoke);
        }
    }
    if (kelo::InsertWidgetMenuItems(instance, &menu) != 1 || menu.size() != 2 + instance.menuItems.size())
        std::abort();

    // The next run reads what this one stored.
    kelo::WriteWidgetData(instance);
    kelo::WidgetInstance next;
    next.info = instance.info;
    if (kelo::ReadWidgetData(next) != 1 || next.data != LineEnds(instance.data) ||
        next.time != instance.time || next.topmost != instance.topmost || next.alpha != instance.alpha)
        std::abort();
    return 0;
}

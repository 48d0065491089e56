// The client's list files and config.xml as a crash, an older build or another program may have left
// them: every reader, then the writers' round trip. What was read, written again and read back, is the
// same. The files live in a private folder of the run; one real package ("w1.fenwo") lets the package
// list keep entries.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "client/core/FenwoConfig.h"
#include "client/core/WidgetListStore.h"
#include "tests/system/TestPackage.h"

namespace {

namespace fs = std::filesystem;

struct Folders {
    std::string config, widgets, user, again;
};

const Folders& Setup() {
    // Never destroyed: the clean-up at exit still needs the names.
    static const Folders& folders = *new Folders([] {
        const char* tmp = getenv("TMPDIR");
        std::string root =
            std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_widget_lists-" + std::to_string(getpid());
        Folders f{root + "/config/", root + "/widgets/", root + "/user/", root + "/again/"};
        for (const std::string* folder : {&f.config, &f.widgets, &f.user, &f.again})
            fs::create_directories(*folder);
        if (!testpackage::WritePackage(f.widgets + "w1.fenwo", "ID='w1' Version='1.1'", root + "/work"))
            std::abort();
        std::atexit([] { fs::remove_all(fs::path(Setup().config).parent_path().parent_path()); });
        return f;
    }());
    return folders;
}

void Put(const std::string& path, FuzzedDataProvider& provider) {
    // Now and then the file is missing.
    if (provider.ConsumeIntegralInRange<int>(0, 7) == 0) {
        fs::remove(path);
        return;
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << provider.ConsumeRandomLengthString(1024);
}

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Folders& folders = Setup();
    FuzzedDataProvider provider(data, size);
    for (const char* name :
         {"wget_config.xml", "wget_lt.xml", "wget_ult.xml", "wget_delt.xml", "wget_runlt.xml"})
        Put(folders.user + name, provider);
    Put(folders.config + "wget_info.xml", provider);
    Put(folders.config + "config.xml", provider);

    kelo::CWidgetListStore store(folders.config, folders.widgets);
    store.LoadPackageInfo();
    store.ReadUserLists(folders.user);
    for (const auto& [id, info] : store.Packages()) Check(info.file == "w1.fenwo");

    // What was read, written and read again.
    store.WriteUserLists(folders.again);
    Check(store.SavePackageInfo() == 1);
    kelo::CWidgetListStore again(folders.config, folders.widgets);
    again.LoadPackageInfo();
    again.ReadUserLists(folders.again);
    Check(again.Packages().size() == store.Packages().size());
    Check(again.Recent() == store.Recent());
    Check(again.UserWidgets() == store.UserWidgets());
    Check(again.Deleted() == store.Deleted());
    Check(again.UpdateTime() == store.UpdateTime());
    Check(again.Position().type == store.Position().type && again.Position().x == store.Position().x &&
          again.Position().y == store.Position().y);

    {
        kelo::CFenwoConfig config(folders.config);
        config.Load();
        kelo::CFenwoConfig reread(folders.config);
        Check(config.Save() == 1);
        reread.Load();
        Check(*reread.GetPropertyList() == *config.GetPropertyList());
        Check(reread.GetTopmost() == config.GetTopmost() && reread.GetHotKey() == config.GetHotKey() &&
              reread.GetAutoLogin() == config.GetAutoLogin() &&
              reread.GetAutoSavePassword() == config.GetAutoSavePassword());
    }
    return 0;
}

// Zentor: the updater program. Arguments: uninst|finish|install|installnoexit, the product code, and
// optionally the installed version. Exit code 1 after "uninst", 0 otherwise.

#include <cstdio>
#include <exception>

#include "platform/MessageLoop.h"
#include "platform/VersionMarker.h"
#include "update/library/UpdateFiles.h"
#include "update/library/UpdateProducts.h"
#include "update/updater/Zentor.h"

KELO_DEFINE_FILE_VERSION(KELO_PROJECT_FILE_VERSION);

int main(int argc, char** argv) {
    using namespace kelo;
    try {
        if (argc <= 1) return 0;
        for (int i = 0; i < argc; ++i) tamsun::UpdateTrace("%d: %s\n", i, argv[i]);
        zentor::UpdaterCommandLine command = zentor::ParseCommandLine(argc, argv);
        const std::string ownFolder = tamsun::ProgramFolderPath();
        // Handled before any window exists, so removing the folders never loads the update
        // library.
        if (command.word == "uninst") {
            zentor::RemoveWorkFolders(command.productCode, ownFolder);
            return 1;
        }
        zentor::ZentorMainWindow window(command, ownFolder);
        // The whole job has already run when Create returns; the loop below only has to deliver
        // the posted close and the quit that follows it.
        if (!window.Create("UPDATE", "Update")) return 0;
        return RunMessageLoop();
    } catch (const std::exception& error) {
        // A standard exception ends with 0 like an ordinary run, which keeps 1 as the mark of
        // "uninst".
        fprintf(stderr, "Zentor: %s\n", error.what());
        return 0;
    }
}

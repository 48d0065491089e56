// KeloWidget: the widget engine program. Its one argument is the LaunchString.
#include <malloc.h>

#include <exception>
#include <string>

#include "engine/KeloWidgetApp.h"
#include "engine/MoviePlayer.h"

int main(int argc, char** argv) {
    // Large buffers (a message for a movie is megabytes once escaped) get mappings of their own, which go
    // back to the system when freed. With glibc's sliding threshold every one after the first came from
    // the heap, and a flood of them left the engine 100 MB larger for good.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    kelo::PrepareWebKitEnvironment();
    try {
        std::string commandLine;
        for (int i = 1; i < argc; ++i) {
            if (i > 1) commandLine += ' ';
            commandLine += argv[i];
        }
        kelo::CKeloWidgetApp app;
        if (!app.InitInstance(commandLine)) return 0;
        app.Run();
        return app.ExitInstance();
    } catch (const std::exception&) {
        return 1;
    }
}

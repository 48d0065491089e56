// KeloWidget: the widget engine program. Its one argument is the LaunchString.
#include <exception>
#include <string>

#include "engine/KeloWidgetApp.h"
#include "engine/MoviePlayer.h"

int main(int argc, char** argv) {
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

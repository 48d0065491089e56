// pontek_browser_host PLUGIN PAGE: loads the browser plug-in from PLUGIN and plays the page file PAGE,
// printing one line per step. Exit code 0 when every line was played, 1 when one could not be, 2 when
// the plug-in could not be loaded.

#include <iostream>

#include "tests/hosts/BrowserHost.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: pontek_browser_host PLUGIN PAGE\n";
        return 2;
    }
    kelo::hosts::BrowserHost host;
    std::string problem;
    if (!host.Load(argv[1], problem)) {
        std::cout << "error load " << problem << std::endl;
        return 2;
    }
    return kelo::hosts::PlayPageFile(argv[2], host, std::cout) ? 0 : 1;
}

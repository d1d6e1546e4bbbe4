// SPDX-License-Identifier: GPL-3.0-or-later
// tarnview-service: the video-on-demand service that Tarnview plays through.
#include "config.h"
#include "httpservice.h"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <thread>

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    tnsvc::ServiceConfig config;
    std::string error;
    bool helpShown = false;
    if (!tnsvc::LoadConfig(args, config, error, helpShown)) {
        std::cerr << "tarnview-service: " << error << "\n";
        return 2;
    }
    if (helpShown)
        return 0;
    tnsvc::EngineSettings engineSettings;
    if (!tnsvc::EngineSettingsFromEnvironment(engineSettings, error)) {
        std::cerr << "tarnview-service: " << error << "\n";
        return 2;
    }

    // Writes to a browser that went away must fail, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    // A file size limit must make a write fail, not end the service.
    ::signal(SIGXFSZ, SIG_IGN);
    // SIGINT and SIGTERM are taken by one thread that stops the server; every other
    // thread (started below) inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        std::cerr << "tarnview-service: cannot initialise the transfer library\n";
        return 1;
    }

    int status = 0;
    {
        tnsvc::HttpService service(config, engineSettings);
        if (const auto started = service.Start(); !started) {
            std::cerr << "tarnview-service: " << started.error() << "\n";
            curl_global_cleanup();
            return 1;
        }
        std::thread signalWaiter([&service, stopSignals] {
            int sig = 0;
            sigwait(&stopSignals, &sig);
            service.Stop();
        });
        std::cout << "tarnview-service listening on " << tnsvc::HostPort(config.host, service.Port())
                  << std::endl;
        service.Run();
        // Run() also returns when the server fails; wake the waiter so it can end.
        pthread_kill(signalWaiter.native_handle(), SIGTERM);
        signalWaiter.join();
    }
    curl_global_cleanup();
    return status;
}

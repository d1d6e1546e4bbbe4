// SPDX-License-Identifier: GPL-3.0-or-later
// tarnview-service: the video-on-demand service that Tarnview plays through.
#include "config.h"
#include "household/devicebook.h"
#include "httpservice.h"
#include "log.h"

#include <curl/curl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <thread>

namespace {

// The allocator keeps its thresholds where they start. By itself, each time a block that had
// a mapping of its own (128 KiB or more) is freed, glibc raises the size from which blocks get
// one to that block's size, up to 32 MiB, and the free space it keeps before handing memory
// back to twice that. The torrent library holds the hash tree of a large file in one block
// (32 MiB for a 4 GiB film) and frees it when the torrent goes: from then on every buffer
// below 32 MiB is carved from the arena of the thread that asked, and what is freed there
// stays with the service (63-89 MiB at rest after an evening's plays, 2 MiB of it in use).
// Fixed, a large buffer is mapped and unmapped whole, and an arena hands back what it frees
// above 128 KiB.
void KeepAllocatorThresholds()
{
    constexpr int kThreshold = 128 * 1024; // glibc's own starting value of both
    mallopt(M_MMAP_THRESHOLD, kThreshold);
    mallopt(M_TRIM_THRESHOLD, kThreshold);
}

} // namespace

int main(int argc, char **argv)
{
    KeepAllocatorThresholds();
    using tnsvc::LogArea;
    using tnsvc::LogError;
    const auto loaded = tnsvc::LoadConfig(std::vector<std::string>(argv + 1, argv + argc));
    if (!loaded) {
        LogError(LogArea::Service, loaded.error());
        return 2;
    }
    if (!*loaded)
        return 0; // the usage was asked for
    const tnsvc::ServiceConfig &config = **loaded;
    if (config.command == "devices") {
        tnsvc::DeviceBook devices(config.dataDir);
        for (const auto &d : devices.List())
            std::cout << d.id << '\t' << d.name << '\t' << d.pairedAt << '\n';
        return 0;
    }
    if (config.command == "remove-device") {
        tnsvc::DeviceBook devices(config.dataDir);
        const auto removed = devices.Remove(config.commandArgument);
        if (!removed) {
            LogError(LogArea::Service, "cannot remove the device: " + removed.error());
            return 1;
        }
        if (!*removed) {
            LogError(LogArea::Service, "no paired device " + config.commandArgument);
            return 1;
        }
        std::cout << "removed " << config.commandArgument << '\n';
        return 0;
    }
    // The probe and the converter inherit the environment; the secret stays here. No other
    // thread runs yet.
    ::unsetenv("TARNVIEW_SERVICE_SECRET");
    auto engineSettings = tnsvc::EngineSettingsFromEnvironment();
    if (!engineSettings) {
        LogError(LogArea::Service, engineSettings.error());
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
        LogError(LogArea::Service, "cannot initialise the transfer library");
        return 1;
    }

    int status = 0;
    {
        tnsvc::HttpService service(config, std::move(*engineSettings));
        if (const auto started = service.Start(); !started) {
            LogError(LogArea::Service, started.error());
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

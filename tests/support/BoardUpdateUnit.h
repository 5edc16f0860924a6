#pragma once
// One unit of the board-update program tests, in a scratch folder of its
// own: the controller (VornController) with its "board" endpoint on
// tools/BoardSim's link and its "firmware" endpoint on tools/HttpPeer
// serving "fw/" over TLS (a CA and a "localhost" certificate made at test
// time), which holds image 7 for the releases "develop" and "stable" (the
// board reports "stable" in its bootloader and before its settings are in
// step). Both images carry the same payload, the flash the board must end
// with.
#include "OfwImage.h"
#include "support/ProgramChild.h"
#include "support/ProgramFiles.h"
#include "support/TestCerts.h"

#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

struct BoardUpdateUnit {
    std::string dir;
    TestCerts certs;
    OfwImage image = OfwImage::Sample(4096);
    ProgramChild peer, sim, unit;
    unsigned port = 0;
    int sims = 0, units = 0;

    static std::string Program(const char* name) { return procs::BuildDir() + "/" + name; }

    // Folders, certificates and both images; false when one failed.
    bool Make()
    {
        dir = procs::MakeTempDir();
        if (dir.empty())
            return false;
        mkdir((dir + "/certs").c_str(), 0700);   // not a first start
        mkdir((dir + "/sim").c_str(), 0700);
        mkdir((dir + "/tls").c_str(), 0700);
        std::string base = dir + "/fw";
        for (const char* part : {"", "/VornController", "/VornController/firmware2", "/VornController/firmware2/VCIO",
                                 "/VornController/firmware2/VCIO/v3", "/VornController/firmware2/VCIO/v3/production"})
            mkdir((base + part).c_str(), 0700);
        for (const char* release : {"develop", "stable"}) {
            OfwImage copy = image;
            copy.release = release;
            std::vector<uint8_t> bytes = copy.Build();
            std::string folder = base + "/VornController/firmware2/VCIO/v3/production/" + release;
            mkdir(folder.c_str(), 0700);
            programfiles::Write(folder + "/7.ofw", std::string(bytes.begin(), bytes.end()));
        }
        return certs.Make(dir + "/tls");
    }
    void Stop()
    {
        unit.Kill();
        sim.Kill();
        peer.Kill();
        procs::RemoveTree(dir);
    }

    // The HTTPS peer with extra arguments (e.g. --hold BYTES MS).
    bool StartPeer(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {"--folder", dir + "/fw"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(certs.serverCert);
        args.push_back(certs.serverKey);
        if (!peer.Start(dir, Program("HttpPeer"), args, dir + "/peer.txt") || !peer.WaitFor("port ", 10000))
            return false;
        std::string out = peer.Output();
        port = (unsigned)atoi(out.c_str() + out.find("port ") + 5);
        return port != 0;
    }
    // A new simulator process (its records stay in sim/board.dat).
    bool StartSim(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {"--link", dir + "/tty"};
        args.insert(args.end(), extra.begin(), extra.end());
        return sim.Start(dir + "/sim", Program("BoardSim"), args, dir + "/sim/out" + std::to_string(sims++) + ".txt") &&
               sim.WaitFor("BoardSim: slave", 10000);
    }
    // endpoints.json; firmware "" leaves it out.
    void Endpoints(bool firmware, const std::string& cabundle)
    {
        std::string text = "{\"board\": \"" + dir + "/tty\", \"cabundle\": \"" + cabundle + "\"";
        if (firmware)
            text += ", \"firmware\": \"localhost:" + std::to_string(port) + "\"";
        programfiles::Write(dir + "/endpoints.json", text + "}");
    }
    bool StartUnit()
    {
        return unit.Start(dir, Program("VornController"), {}, dir + "/unit" + std::to_string(units++) + ".txt");
    }
    // Everything set up with the program running.
    bool StartAll(const std::vector<std::string>& peerArgs = {}, const std::string& cabundle = "")
    {
        if (!StartPeer(peerArgs) || !StartSim())
            return false;
        Endpoints(true, cabundle.empty() ? certs.caCert : cabundle);
        return StartUnit();
    }

    static size_t Count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
            n++;
        return n;
    }
    // The peer's exchanges whose line holds what.
    size_t Requests(const std::string& what) const
    {
        size_t n = 0;
        std::string out = peer.Output();
        for (size_t at = out.find("GET "); at != std::string::npos; at = out.find("GET ", at + 4)) {
            std::string line = out.substr(at, out.find('\n', at) - at);
            n += line.find(what) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    // The names in "HW".
    std::vector<std::string> HW() const
    {
        std::vector<std::string> names;
        if (DIR* d = opendir((dir + "/HW").c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }
    bool HasPart() const
    {
        for (const std::string& n : HW())
            if (n.size() > 5 && n.compare(n.size() - 5, 5, ".part") == 0)
                return true;
        return false;
    }
    // The simulator's flash equals the image's lines, byte for byte.
    bool FlashIsTheImage()
    {
        std::string path = dir + "/flash.bin";
        remove(path.c_str());
        size_t before = Count(sim.Output(), "flash: ");
        if (!sim.Send("flash " + path + "\n") ||
            !procs::WaitUntil([&] { return Count(sim.Output(), "flash: ") > before; }, 5000))
            return false;
        std::vector<uint8_t> payload = image.Payload();
        return programfiles::Read(path) == std::string(payload.begin(), payload.end());
    }
    // The simulator's "firmware" line (read once it is whole: the log may
    // be caught in the middle of a write).
    std::string Firmware()
    {
        size_t before = Count(sim.Output(), "firmware: mode");
        std::string line;
        auto whole = [&] {
            std::string out = sim.Output();
            size_t at = out.rfind("firmware: mode");
            if (Count(out, "firmware: mode") <= before || out.find('\n', at) == std::string::npos)
                return false;
            line = out.substr(at, out.find('\n', at) - at);
            return true;
        };
        if (!sim.Send("firmware\n") || !procs::WaitUntil(whole, 5000))
            return "";
        return line;
    }
    // 'q': the program ends with 0 and nothing allocated.
    bool Quit(std::string* why)
    {
        if (!unit.Send("q")) {
            *why = "q not sent";
            return false;
        }
        int status = procs::WaitExit(unit.pid, 20000);
        if (status != -1)
            unit.pid = 0;
        if (status != 0) {
            *why = "exit status " + std::to_string(status);
            return false;
        }
        if (!unit.WaitFor("Estimated leaked:     0 bytes\n", 5000)) {
            *why = "a leak at the end";
            return false;
        }
        return true;
    }
};

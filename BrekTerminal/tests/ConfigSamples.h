#pragma once
// Machine records the configuration tests share: a bare ssh machine and one
// with every field set.

#include "Config.h"

#include <string>

inline Machine sshMachine(const std::string& id, const std::string& label) {
    Machine m;
    m.id = id;
    m.label = label;
    m.type = MachineType::ssh;
    m.color = "#123456";
    return m;
}

inline Machine fullSshMachine() {
    Machine m = sshMachine("studio", "Studio");
    m.host = "studio.lan";
    m.user = "me";
    m.port = 2222;
    m.identityFile = "~/.ssh/id_studio";
    m.hostKeyAlias = "studio";
    m.projectsBasePath = "~/src";
    m.scanPaths = std::vector<std::string>{"~/more"};
    m.portForwards = std::vector<PortForward>{{"pf", 3000, 3001, std::nullopt}, {"pg", 1, 2, "db"}};
    m.alternateHosts = std::vector<std::string>{"10.0.0.2"};
    m.transports = std::vector<Transport>{{TransportKind::tailscale, "100.1.1.1", 22, 5}};
    m.machineUUID = "8c1f7f5e-0d7e-4b8e-9a63-2b7f8f3f4a11";
    m.serveAgents = true;
    return m;
}

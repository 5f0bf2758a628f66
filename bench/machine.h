// Facts about the machine the benchmarks run on, and the wait for a settled disk. These run
// on the host, outside every sandbox, and only read (the fsync probe writes in a scratch root).
#pragma once

#include <string>

namespace bench {

// The file system type and the device of a host path, as df names them ("ext4", "/dev/vda").
std::string fileSystemOf(const std::string& path);
std::string deviceOf(const std::string& path);

// "15 CPUs, AMD EPYC 7B13 (KVM guest), Linux 6.1.0-18-amd64".
std::string machineDescription();

// Returns once what was written before is on the disk of `dir` and an fsync there takes its
// usual time again: after much writing, a virtual disk can take seconds to get there.
void settleDisk(const std::string& dir);

}  // namespace bench

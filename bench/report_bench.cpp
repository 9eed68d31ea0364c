// The status report written to a file over a system-inventory record of 500 and 5,000 components
// (half of them firmware) and 50 failed dependencies, against the simulator; beside a reference
// that reads the same record file once with JsonCpp and writes the same lines with fprintf.
#include "deploy/report.h"
#include "global/global.h"
#include "hintent/chintent.h"
#include "rest/zepadapter.h"
#include "rest/zepinterface.h"
#include "state/jsonInterface.h"
#include "state/vynmetadatainterface.h"

#include "ctrlsim/redfishservice.h"

#include "benchsim.h"

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

// Times CReport against a hand-written pass that reads the same inventory record and prints
// similar lines. Both benchmarks take one SBench from bench() and call useInventory before their
// timed loop, so the record on disk has the requested size and writing it is not measured. SBench
// lays out a host root, starts the simulator, stacks the metadata interface on the adapter and
// makes one untimed report, all in its constructor. The report side goes through that whole stack
// on each run, while reference() opens the record file directly.
const int kFailedDependencies = 50;

// Expects an even count: the two halves are integer divisions, and the loop alternates the types
// from Software at index 0. 500 gives 250 and 250, in agreement with the entries appended.
Json::Value inventory(int components)
{
    Json::Value r(Json::objectValue);
    r["IsInstallerSuccess"] = true;
    r["NodeStatus"] = "Success";
    r["HasFailedDependencies"] = true;
    r["HasOmittedComponents"] = false;
    r["RebootRequiredAfterDeploy"] = true;
    r["ComponentCount"] = components;
    r["SoftwareAndDriverComponentCount"] = components / 2;
    r["FirmwareComponentCount"] = components / 2;
    for (int i = 0; i < components; ++i) {
        Json::Value c(Json::objectValue);
        c["ComponentFileName"] = "component-" + std::to_string(i) + ".zip";
        c["ComponentName"] = "Component number " + std::to_string(i);
        c["ComponentType"] = i % 2 ? "Firmware" : "Software";
        c["DeploymentResult"] = "Success";
        c["InstalledVersion"] = "2." + std::to_string(i);
        c["PreviousInstalledVersion"] = "1." + std::to_string(i);
        // True for indexes 0, 3, 6 and so on, which makes 167 of 500 components. It stays a JSON
        // boolean, so text() prints it as a word.
        c["RebootRequired"] = i % 3 == 0;
        c["VersionInBaseline"] = "2." + std::to_string(i);
        // The array comes into being with the first append, so a count of zero would leave the
        // member out of the record altogether.
        r["ComponentInventory"].append(c);
    }
    for (int i = 0; i < kFailedDependencies; ++i) {
        Json::Value d(Json::objectValue);
        d["ComponentFileName"] = "dependent-" + std::to_string(i) + ".zip";
        d["ComponentName"] = "Dependent " + std::to_string(i);
        d["VersionInBaseline"] = "1.0";
        // One string holding a comma-separated list; reference() splits it into two output lines.
        d["ReasonForFailedDependency"] = "libA.so,libB.so";
        r["FailedDependencyComponents"].append(d);
    }
    return r;
}

// The temporary stream is destroyed at the end of the statement, so the file is flushed and closed
// before the caller lets anything read it.
void writeJson(const std::string &path, const Json::Value &value)
{
    Json::StreamWriterBuilder b;
    std::ofstream(path) << Json::writeString(b, value);
}

struct SBench
{
    std::string root;
    std::unique_ptr<ctrlsim::CSimulator> sim;
    ctrlsim::CRedfishService service;
    std::unique_ptr<CZEPAdapter> adapter;
    std::unique_ptr<CZEPInterface> zep;
    std::unique_ptr<CJsonInterface> json;
    std::unique_ptr<CVYNMetadataInterface> metadata;
    // No real count equals -1, so the first useInventory call has to write the record.
    int components = -1;

    SBench()
    {
        root = benchsim::makeHostRoot("report_bench");
        for (const char *dir : {"/opt/vyn/tmp", "/opt/vyn/vital", "/opt/vyn/bin", "/staging"})
            std::filesystem::create_directories(root + dir);
        sim = benchsim::startSimulator();
        service.attachTunnel(sim->controller().blobs());
        CGlobal::initLogDirectory();
        // Each object takes raw pointers to the ones built before it: the adapter goes into the
        // controller and JSON interfaces, and those two into the metadata interface. SBench owns
        // all four and must keep them alive together.
        adapter = std::make_unique<CZEPAdapter>(QString(), false, true);
        zep = std::make_unique<CZEPInterface>(adapter.get(), false, false);
        json = std::make_unique<CJsonInterface>(false, true, adapter.get());
        metadata = std::make_unique<CVYNMetadataInterface>(zep.get(), json.get());
        Json::Value data(Json::objectValue);
        data["OperationRequestor"] = "NVMexar";
        data["Mode"] = "autodeploy";
        data["PollingIntervalInMinutes"] = 5;
        data["StagingDirectory"] = "/staging";
        writeJson(vital("CVYNData"), data);
        Json::Value settings(Json::objectValue);
        settings["RequestStatus"] = "Activated";
        settings["UriBaseline"] = "http://repo/baseline.iso";
        settings["OperationMode"] = "Online";
        settings["EnableTeskQueuedUpdates"] = false;
        writeJson(vital("CVYNSettingsData"), settings);
        // The controller session and the cached namespaces before the first timed report.
        CReport warmUp(metadata.get(), QString::fromStdString(root + "/warmup.txt"), true);
        warmUp.generateReport(false);
    }
    ~SBench()
    {
        // Reverse order of construction, so nothing outlives an object it was given a pointer to.
        // The directory tree goes last, once the interfaces and the simulator that work with it
        // are gone.
        metadata.reset();
        json.reset();
        zep.reset();
        adapter.reset();
        sim.reset();
        std::filesystem::remove_all(root);
    }
    std::string vital(const char *name) const { return root + "/opt/vyn/vital/" + name + ".json"; }
    void useInventory(int count)
    {
        // The library may call a benchmark function several times for one argument while it
        // settles the iteration count. The record is rewritten only when the size changes, for
        // example from 500 to 5000.
        if (count != components)
            writeJson(vital("CSystemInventory"), inventory(count));
        components = count;
    }
};

SBench &bench()
{
    return benchsim::instance<SBench>();
}

// Pads the label with dots to 40 characters and leaves a longer one uncut; the value is
// left-aligned in a field of 40. "NodeStatus" has 10 characters, so it gets 30 dots, then the
// colon, a space and "Success" followed by 33 blanks.
void printPair(FILE *out, const std::string &label, const std::string &value)
{
    std::string l = label;
    if (l.size() < 40)
        l.append(40 - l.size(), '.');
    std::fprintf(out, "%s: %-40s\n", l.c_str(), value.c_str());
}

// Numbers are printed as whole numbers, so a fraction would be dropped. A member missing from the
// record is a JSON null, which asString turns into an empty string.
std::string text(const Json::Value &v)
{
    if (v.isBool())
        return v.asBool() ? "true" : "false";
    return v.isNumeric() ? std::to_string(v.asInt64()) : v.asString();
}

// One read of the record with JsonCpp, the same kinds of lines with fprintf.
void reference(const SBench &b, const std::string &path)
{
    std::ifstream in(b.vital("CSystemInventory"));
    Json::Value r;
    Json::CharReaderBuilder builder;
    std::string errors;
    Json::parseFromStream(builder, in, &r, &errors);
    FILE *out = std::fopen(path.c_str(), "w");
    // Stands in for the state section with fixed text, so this part costs formatting but no
    // lookup.
    for (int i = 0; i < 18; ++i)
        printPair(out, "State line " + std::to_string(i), "value");
    std::fprintf(out, "\n--------------------\n[ INVENTORY REPORT ]\n--------------------\n\n");
    for (const char *name : {"ComponentCount", "HasFailedDependencies", "HasOmittedComponents", "IsInstallerSuccess",
                             "NodeStatus", "RebootRequiredAfterDeploy"})
        printPair(out, name, text(r[name]));
    // Walks the whole component array once per type, so Software entries come before Firmware ones
    // although they alternate in the record. The numbering restarts at 1 for each type.
    for (const char *type : {"Software", "Firmware"}) {
        std::fprintf(out, "\n%s\n", type);
        int n = 0;
        for (const Json::Value &c : r["ComponentInventory"]) {
            if (c["ComponentType"].asString() != type)
                continue;
            std::fprintf(out, "\nComponent %d)\n\n", ++n);
            for (const char *name : {"ComponentFileName", "ComponentName", "DeploymentResult", "InstalledVersion",
                                     "PreviousInstalledVersion", "VersionInBaseline", "RebootRequired"})
                printPair(out, name, text(c[name]));
        }
    }
    std::fprintf(out, "\nFAILED DEPENDENCY COMPONENTS\n\n");
    int n = 0;
    for (const Json::Value &d : r["FailedDependencyComponents"]) {
        std::fprintf(out, "Component %d)\n\n", ++n);
        for (const char *name : {"ComponentFileName", "ComponentName", "VersionInBaseline"})
            printPair(out, name, d[name].asString());
        printPair(out, "ReasonForFailedDependency", "Following components or libraries are not installed on the system");
        std::stringstream parts(d["ReasonForFailedDependency"].asString());
        // "libA.so,libB.so" yields two lines, and an empty reason yields none. The label of 30
        // blanks is filled up with ten dots by printPair, which keeps the values in the common
        // column.
        for (std::string part; std::getline(parts, part, ',');)
            printPair(out, std::string(30, ' '), part);
    }
    std::fclose(out);
}

// Constructing and destroying the CReport is part of the measured time, as every iteration makes a
// new one over the shared metadata interface.
void BM_ReportToFile(benchmark::State &state)
{
    SBench &b = bench();
    b.useInventory(int(state.range(0)));
    const QString path = QString::fromStdString(b.root + "/vyn_deploy_results.txt");
    for (auto _ : state) {
        CReport report(b.metadata.get(), path, true);
        report.generateReport(false);
    }
}

// Each run opens its file with mode "w", which truncates it, so the output does not grow from one
// iteration to the next.
void BM_Reference(benchmark::State &state)
{
    SBench &b = bench();
    b.useInventory(int(state.range(0)));
    const std::string path = b.root + "/reference.txt";
    for (auto _ : state)
        reference(b, path);
}

// Wall-clock time is what counts here, so waiting for the disk or for another thread is included;
// the default would be the CPU time of the benchmark's own thread.
BENCHMARK(BM_ReportToFile)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Reference)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

package analysis

// Android.bp against CMake: the same sources, flags and constants for each
// module and the CMake target it stands for. CMake's side is read from the
// file API replies of the builds that android/check configures (one per
// platform layer and word size), so it follows CMakeLists.txt as that
// changes.

import (
	"bytes"
	"encoding/json"
	"flag"
	"fmt"
	"os"
	"os/exec"
	"path/filepath"
	"regexp"
	"sort"
	"strings"
	"testing"

	"android/soong/android"
)

// A CMake target as the file API describes it.
type cmakeTarget struct {
	Name    string
	Sources []struct {
		Path              string
		CompileGroupIndex *int
		IsGenerated       bool
	}
	CompileGroups []struct {
		Language                string
		SourceIndexes           []int
		CompileCommandFragments []struct{ Fragment string }
		Defines                 []struct{ Define string }
		LanguageStandard        *struct{ Standard string }
	}
	Dependencies []struct{ Id string }
	Link         *struct {
		CommandFragments []struct{ Fragment, Role string }
	}
}

// cmakeTargets reads the codemodel of the CMake build in dir.
func cmakeTargets(t *testing.T, dir string) map[string]*cmakeTarget {
	t.Helper()
	reply := filepath.Join(dir, ".cmake", "api", "v1", "reply")
	indexes, _ := filepath.Glob(filepath.Join(reply, "index-*.json"))
	if len(indexes) == 0 {
		t.Fatalf("no CMake file API reply in %s", dir)
	}
	sort.Strings(indexes)
	var index struct {
		Objects []struct{ Kind, JsonFile string }
	}
	readJSON(t, indexes[len(indexes)-1], &index)
	var codemodel struct {
		Configurations []struct {
			Targets []struct{ Name, JsonFile string }
		}
	}
	for _, o := range index.Objects {
		if o.Kind == "codemodel" {
			readJSON(t, filepath.Join(reply, o.JsonFile), &codemodel)
		}
	}
	if len(codemodel.Configurations) == 0 {
		t.Fatalf("no codemodel in %s", reply)
	}
	targets := map[string]*cmakeTarget{}
	for _, tg := range codemodel.Configurations[0].Targets {
		var target cmakeTarget
		readJSON(t, filepath.Join(reply, tg.JsonFile), &target)
		targets[tg.Name] = &target
	}
	return targets
}

func dependsOn(target *cmakeTarget, name string) bool {
	for _, d := range target.Dependencies {
		if strings.HasPrefix(d.Id, name+"::") {
			return true
		}
	}
	return false
}

func readJSON(t *testing.T, path string, v interface{}) {
	t.Helper()
	data, err := os.ReadFile(path)
	if err != nil {
		t.Fatal(err)
	}
	if err := json.Unmarshal(data, v); err != nil {
		t.Fatalf("%s: %v", path, err)
	}
}

// Flags that the build type, the toolchain or an imported package adds on
// CMake's side, and that the platform's toolchain sets for itself.
func toolchainFlag(f string) bool {
	switch {
	case f == "-fPIC", f == "-g", f == "-DNDEBUG", f == "-m32", f == "-m64":
		return true
	case strings.HasPrefix(f, "-O"), strings.HasPrefix(f, "-std="):
		return true
	case f == "-DGTEST_HAS_PTHREAD=1":
		return true
	}
	return false
}

// The compile settings of a CMake target or an Android.bp module: flags
// other than defines, the defines, the C++ standard.
type settings struct {
	sources, flags, defines []string
	std                     string
	ldflags                 []string
}

// Defines naming a directory hold a path of each platform's own; only
// their names need agree.
func defineKey(d string) string {
	name := strings.SplitN(d, "=", 2)[0]
	if strings.HasSuffix(name, "_DIR") {
		return name + "=<a path>"
	}
	return d
}

func fromCMake(target *cmakeTarget) (settings, []string) {
	var s settings
	var problems []string
	for _, src := range target.Sources {
		if src.CompileGroupIndex != nil && !src.IsGenerated {
			s.sources = append(s.sources, relative(src.Path))
		}
	}
	groupFlags := map[string][]string{}
	for _, g := range target.CompileGroups {
		var flags, defines []string
		for _, f := range g.CompileCommandFragments {
			for _, flag := range strings.Fields(f.Fragment) {
				if !toolchainFlag(flag) {
					flags = append(flags, flag)
				}
			}
		}
		for _, d := range g.Defines {
			if !strings.HasSuffix(d.Define, "_EXPORTS") {
				defines = append(defines, defineKey(d.Define))
			}
		}
		if !contains(flags, "-fno-exceptions") {
			flags = append(flags, "-fexceptions")
		}
		if !contains(flags, "-fno-rtti") {
			flags = append(flags, "-frtti")
		}
		key := strings.Join(sorted(flags), " ") + " | " + strings.Join(sorted(defines), " ")
		var files []string
		for _, i := range g.SourceIndexes {
			files = append(files, relative(target.Sources[i].Path))
		}
		groupFlags[key] = files
		s.flags, s.defines = flags, defines
		if g.LanguageStandard != nil {
			s.std = "c++" + g.LanguageStandard.Standard
		}
	}
	if len(groupFlags) > 1 {
		// Android.bp gives one module one set of flags.
		for key, files := range groupFlags {
			problems = append(problems, fmt.Sprintf("CMake compiles %v with flags | defines %s", files, key))
		}
	}
	if target.Link != nil {
		for _, f := range target.Link.CommandFragments {
			if f.Role != "flags" {
				continue
			}
			for _, flag := range strings.Fields(f.Fragment) {
				if !toolchainFlag(flag) && !strings.HasPrefix(flag, "-Wl,-rpath") {
					s.ldflags = append(s.ldflags, flag)
				}
			}
		}
	}
	return s, problems
}

func relative(p string) string {
	if filepath.IsAbs(p) {
		if r, err := filepath.Rel(srcDir, p); err == nil {
			return r
		}
	}
	return p
}

func fromSoong(m android.TestingModule) settings {
	var s settings
	for _, p := range m.Module().(interface{ BuildParamsForTests() []android.BuildParams }).BuildParamsForTests() {
		if p.Rule.String() == "android/soong/cc.cc" {
			s.sources = append(s.sources, p.Input.String())
		}
	}
	for _, f := range append(stringsProperty(m.Module(), "Cflags"), stringsProperty(m.Module(), "Cppflags")...) {
		if strings.HasPrefix(f, "-D") {
			s.defines = append(s.defines, defineKey(strings.TrimPrefix(f, "-D")))
		} else {
			s.flags = append(s.flags, f)
		}
	}
	// Soong turns exceptions and RTTI off unless a module asks for them;
	// CMake's compilers have them on unless a target turns them off.
	if !contains(s.flags, "-fexceptions") {
		s.flags = append(s.flags, "-fno-exceptions")
	}
	if v := property(m.Module(), "Rtti"); v.IsValid() && !v.IsNil() && v.Elem().Bool() {
		s.flags = append(s.flags, "-frtti")
	} else {
		s.flags = append(s.flags, "-fno-rtti")
	}
	s.std = stringProperty(m.Module(), "Cpp_std")
	s.ldflags = stringsProperty(m.Module(), "Ldflags")
	return s
}

func sorted(list []string) []string {
	out := append([]string(nil), list...)
	sort.Strings(out)
	return out
}

// difference lists what only one side has, or "" when they agree.
func difference(what string, bp, cmake []string) string {
	in := func(list []string) map[string]bool {
		m := map[string]bool{}
		for _, x := range list {
			m[x] = true
		}
		return m
	}
	inBp, inCMake := in(bp), in(cmake)
	var onlyBp, onlyCMake []string
	for x := range inBp {
		if !inCMake[x] {
			onlyBp = append(onlyBp, x)
		}
	}
	for x := range inCMake {
		if !inBp[x] {
			onlyCMake = append(onlyCMake, x)
		}
	}
	if len(onlyBp) == 0 && len(onlyCMake) == 0 {
		return ""
	}
	var b strings.Builder
	fmt.Fprintf(&b, "    %s differ:\n", what)
	for _, x := range sorted(onlyBp) {
		fmt.Fprintf(&b, "      only in Android.bp: %s\n", x)
	}
	for _, x := range sorted(onlyCMake) {
		fmt.Fprintf(&b, "      only in CMake:      %s\n", x)
	}
	return b.String()
}

// The CMake builds that android/check configures, by platform layer and
// word size. (Soong empties the environment as it loads: hence a flag.)
var cmakeBuilds = flag.String("cmake-builds", "", "directory of the CMake builds android/check configures")

func cmakeBuild(t *testing.T, platform, arch string) string {
	t.Helper()
	if *cmakeBuilds == "" {
		t.Fatal("-cmake-builds names no CMake builds: run android/check")
	}
	return filepath.Join(*cmakeBuilds, platform+"-"+arch)
}

var testName = regexp.MustCompile(`^libzem_km_(.+_test)$`)

func TestAgreesWithCMake(t *testing.T) {
	dev := devices[1]
	a := analyse(t, dev)
	type pair struct{ module, target, platform string }
	pairs := []pair{
		{"libzem_km_unsealed", "zem_km", "android"},
		{"libzem_km_internal", "zem_km_internal", "android"},
		{"zemkm", "zemkm", "android"},
		{"libzem_km_testing", "zem_km_testing", "host"},
		{"libzem_km_test_support", "zemkm_test_support", "host"},
	}
	for _, name := range moduleNames(a, "cc_test") {
		if deviceOnly[name] != "" {
			continue
		}
		m := testName.FindStringSubmatch(name)
		if m == nil {
			t.Errorf("test module %s is not named libzem_km_<CMake test target>", name)
			continue
		}
		pairs = append(pairs, pair{name, m[1], "host"})
	}

	// Every CMake test on the test build is a device test too, but these,
	// which need the build machine.
	hostOnly := map[string]string{
		"cli_test":      "runs the build tree's command and sealing tool in a pseudo-terminal",
		"library_test":  "seals copies of the build tree's library with the build machine's tool",
		"platform_test": "tests the host property store, which the device's library does not use",
		"ct_check":      "runs under valgrind",
	}
	mirrored := map[string]bool{}
	for _, p := range pairs {
		mirrored[p.target] = true
	}

	var report strings.Builder
	for name, target := range cmakeTargets(t, cmakeBuild(t, "host", "x86_64")) {
		if !mirrored[name] && hostOnly[name] == "" && dependsOn(target, "zemkm_test_support") {
			fmt.Fprintf(&report, "CMake's test %s has no cc_test libzem_km_%s (nor a reason in hostOnly why not)\n", name, name)
		}
	}
	compare := func(module, variantName, target, build string) {
		targets := cmakeTargets(t, build)
		ct := targets[target]
		if ct == nil {
			fmt.Fprintf(&report, "%s: CMake (%s) has no target %s\n", module, filepath.Base(build), target)
			return
		}
		want, problems := fromCMake(ct)
		// The tests' main: in CMake's support library; Android.bp compiles
		// it into each test, where it and not libgtest_main is the main.
		switch {
		case target == "zemkm_test_support":
			want.sources = without(want.sources, testsMain)
		case dependsOn(ct, "zemkm_test_support"):
			want.sources = append(want.sources, testsMain)
		}
		got := fromSoong(a.ctx.ModuleForTests(module, variantName))
		text := strings.Join(problems, "\n")
		text += difference("sources", got.sources, want.sources)
		text += difference("flags", got.flags, want.flags)
		text += difference("defines", got.defines, want.defines)
		text += difference("link flags", got.ldflags, want.ldflags)
		if got.std != want.std {
			text += fmt.Sprintf("    C++ standard: Android.bp %q, CMake %q\n", got.std, want.std)
		}
		if text != "" {
			fmt.Fprintf(&report, "%s (%s) and CMake's %s (%s):\n%s", module, variantName, target, filepath.Base(build), text)
		}
	}
	for _, tg := range dev.targets {
		arch := tg.Arch.ArchType.Name
		for _, p := range pairs {
			// A binary is built for the first word size only.
			if v := deviceVariant(a, p.module, tg); v != "" {
				compare(p.module, v, p.target, cmakeBuild(t, p.platform, arch))
			}
		}
	}
	compare("zemkm_seal", "linux_glibc_x86_64", "zemkm_seal", cmakeBuild(t, "host", "x86_64"))
	if report.Len() != 0 {
		t.Errorf("Android.bp and CMakeLists.txt disagree; make Android.bp say what CMake says:\n%s", report.String())
	}
}

// The tests that only a device can run, and have no CMake test.
var deviceOnly = map[string]string{
	"libzem_km_device_test": "checks the installed files, their labels and the status published at boot",
}

const testsMain = "tests/support/main.cpp"

func without(list []string, s string) []string {
	var out []string
	for _, x := range list {
		if x != s {
			out = append(out, x)
		}
	}
	return out
}

func deviceVariant(a *analysis, module string, tg android.Target) string {
	variants := a.ctx.ModuleVariantsForTests(module)
	for _, suffix := range []string{"shared", "static", ""} {
		if want := variant(tg, suffix); contains(variants, want) {
			return want
		}
	}
	return ""
}

// The configuration header: Android.bp's rule, run here, writes what
// CMake writes.
func TestConfigHeaderAgreesWithCMake(t *testing.T) {
	a := analyse(t, devices[1])
	gen := a.ctx.ModuleForTests("libzem_km_config", "")
	cmd := stringProperty(gen.Module(), "Cmd")
	srcs := stringsProperty(gen.Module(), "Srcs")
	if cmd == "" || len(srcs) != 1 {
		t.Fatalf("libzem_km_config: cmd %q, srcs %v", cmd, srcs)
	}
	out := filepath.Join(t.TempDir(), "zem_km_config.h")
	cmd = regexp.MustCompile(`\$\(location ([^)]+)\)`).ReplaceAllStringFunc(cmd, func(s string) string {
		return filepath.Join(srcDir, s[len("$(location "):len(s)-1])
	})
	cmd = strings.ReplaceAll(cmd, "$(in)", filepath.Join(srcDir, srcs[0]))
	cmd = strings.ReplaceAll(cmd, "$(out)", out)
	run := exec.Command("/bin/sh", "-c", cmd)
	run.Env = []string{"PATH=/usr/bin:/bin"}
	if output, err := run.CombinedOutput(); err != nil {
		t.Fatalf("libzem_km_config's command fails: %v\n%s", err, output)
	}
	got, err := os.ReadFile(out)
	if err != nil {
		t.Fatal(err)
	}
	for _, arch := range []string{"x86", "x86_64"} {
		build := cmakeBuild(t, "android", arch)
		want, err := os.ReadFile(findFile(t, build, "zem_km_config.h"))
		if err != nil {
			t.Fatal(err)
		}
		if !bytes.Equal(got, want) {
			t.Errorf("the configuration header of Android.bp differs from CMake's (%s):\n%s",
				filepath.Base(build), difference("lines", lines(got), lines(want)))
		}
	}
}

func lines(b []byte) []string { return strings.Split(strings.TrimRight(string(b), "\n"), "\n") }

func findFile(t *testing.T, dir, name string) string {
	t.Helper()
	var found string
	_ = filepath.Walk(dir, func(p string, info os.FileInfo, err error) error {
		if err == nil && found == "" && !info.IsDir() && info.Name() == name {
			found = p
		}
		return nil
	})
	if found == "" {
		t.Fatalf("CMake wrote no %s in %s", name, dir)
	}
	return found
}

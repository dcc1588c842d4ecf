// Soong's own analysis of Android.bp, for a 32-bit-only x86 device and for
// an x86_64 device with an x86 second architecture: the modules it makes,
// where it installs them, the rules between the linked library and the
// installed file. No compiler runs.
package analysis

import (
	"encoding/json"
	"os"
	"path/filepath"
	"reflect"
	"regexp"
	"sort"
	"strings"
	"sync"
	"testing"
	_ "unsafe" // go:linkname

	"android/soong/android"
	"android/soong/cc"
	"android/soong/genrule"

	"github.com/google/blueprint"
)

// The project's root: the test runs in android/soong.
var srcDir = func() string {
	d, _ := filepath.Abs("../..")
	return d
}()

// The platform's modules that Android.bp uses, as bare stand-ins (the Rust
// standard crates and liblog among them, which every device crate links),
// and the licence kind that the tree defines.
const platformBp = `
cc_library {
    name: "libcutils",
    no_libcrt: true,
    nocrt: true,
    system_shared_libs: [],
    stl: "none",
}
cc_library {
    name: "liblog",
    no_libcrt: true,
    nocrt: true,
    system_shared_libs: [],
    stl: "none",
}
cc_library {
    name: "libcrypto",
    no_libcrt: true,
    nocrt: true,
    system_shared_libs: [],
    stl: "none",
}
cc_library_static {
    name: "libgtest",
    host_supported: true,
    no_libcrt: true,
    nocrt: true,
    system_shared_libs: [],
    stl: "none",
}
cc_library_static {
    name: "libgtest_main",
    host_supported: true,
    no_libcrt: true,
    nocrt: true,
    system_shared_libs: [],
    stl: "none",
}
rust_library {
    name: "libstd",
    crate_name: "std",
    srcs: ["foo.rs"],
    no_stdlibs: true,
    sysroot: true,
}
rust_library {
    name: "libtest",
    crate_name: "test",
    srcs: ["foo.rs"],
    no_stdlibs: true,
    sysroot: true,
}
license_kind {
    name: "SPDX-license-identifier-Apache-2.0",
    conditions: ["notice"],
    url: "https://spdx.org/licenses/Apache-2.0.html",
}
`

type device struct {
	name    string
	targets []android.Target
}

func target(arch android.ArchType, variant, abi string) android.Target {
	return android.Target{
		Os:           android.Android,
		Arch:         android.Arch{ArchType: arch, ArchVariant: variant, Abi: []string{abi}},
		NativeBridge: android.NativeBridgeDisabled,
	}
}

var devices = []device{
	{"x86 only", []android.Target{target(android.X86, "atom", "x86")}},
	{"x86_64 and x86", []android.Target{
		target(android.X86_64, "silvermont", "x86_64"),
		target(android.X86, "silvermont", "x86"),
	}},
}

type analysis struct {
	ctx    *android.TestContext
	config android.Config
}

var (
	analysed   = map[string]*analysis{}
	analysedMu sync.Mutex
)

// analyse runs Soong's analysis of Android.bp for one device, once.
func analyse(t *testing.T, dev device) *analysis {
	t.Helper()
	analysedMu.Lock()
	defer analysedMu.Unlock()
	if a := analysed[dev.name]; a != nil {
		return a
	}
	bp, err := os.ReadFile(filepath.Join(srcDir, "Android.bp"))
	if err != nil {
		t.Fatal(err)
	}
	fs := map[string][]byte{"platform/Android.bp": []byte(platformBp), "platform/foo.rs": nil}
	config := cc.TestConfig(t.TempDir(), android.Android, nil, string(bp), fs)
	config.Targets[android.Android] = dev.targets
	config.AndroidFirstDeviceTarget = dev.targets[0]
	first := dev.targets[0].Arch
	config.TestProductVariables.DeviceArch = &first.ArchType.Name
	config.TestProductVariables.DeviceArchVariant = &first.ArchVariant
	if len(dev.targets) > 1 {
		second := dev.targets[1].Arch
		config.TestProductVariables.DeviceSecondaryArch = &second.ArchType.Name
		config.TestProductVariables.DeviceSecondaryArchVariant = &second.ArchVariant
	} else {
		config.TestProductVariables.DeviceSecondaryArch = nil
		config.TestProductVariables.DeviceSecondaryArchVariant = nil
	}

	ctx := cc.CreateTestContext()
	ctx.RegisterModuleType("genrule", genrule.GenRuleFactory)
	// cc's test context registers cc_genrule without the mutator that
	// gives a genrule its tools.
	ctx.FinalDepsMutators(func(ctx android.RegisterMutatorsContext) {
		ctx.BottomUp("genrule_tool_deps", toolDepsMutator).Parallel()
	})
	registerLicenseStandIns(ctx)
	registerRust(ctx)
	ctx.Register(config)
	_, errs := ctx.ParseFileList(".", []string{"Android.bp", "platform/Android.bp"})
	if len(errs) == 0 {
		_, errs = ctx.PrepareBuildActions(config)
	}
	if len(errs) != 0 {
		t.Fatalf("Soong rejects Android.bp for the %s device:\n%v", dev.name, errs)
	}
	a := &analysis{ctx, config}
	analysed[dev.name] = a
	return a
}

// genrule's own tool-dependency mutator, which its package registers only
// for the real build: each entry of `tools` becomes a dependency on the
// build machine's variant of that module, under the tag the genrule reads.
//
//go:linkname toolDepsMutator android/soong/genrule.toolDepsMutator
func toolDepsMutator(ctx android.BottomUpMutatorContext)

// variant names: android_x86_atom_shared and the like.
func variant(t android.Target, suffix string) string {
	v := "android_" + t.Arch.ArchType.Name
	if t.Arch.ArchVariant != "" {
		v += "_" + t.Arch.ArchVariant
	}
	if suffix != "" {
		v += "_" + suffix
	}
	return v
}

// property finds a field of the module's properties by name, after Soong
// has applied the defaults and the arch-specific parts for this variant.
func property(m blueprint.Module, name string) reflect.Value {
	type props interface{ GetProperties() []interface{} }
	for _, p := range m.(props).GetProperties() {
		v := reflect.Indirect(reflect.ValueOf(p))
		if v.Kind() != reflect.Struct {
			continue
		}
		if f := v.FieldByName(name); f.IsValid() {
			return f
		}
	}
	return reflect.Value{}
}

func stringsProperty(m blueprint.Module, name string) []string {
	v := property(m, name)
	if !v.IsValid() {
		return nil
	}
	return v.Interface().([]string)
}

func stringProperty(m blueprint.Module, name string) string {
	v := property(m, name)
	if !v.IsValid() || v.IsNil() {
		return ""
	}
	return v.Elem().String()
}

// devicePath turns an install path under the test's out directory into
// the path on the device.
func devicePath(p string) string {
	if i := strings.Index(p, "/system/"); i >= 0 {
		return p[i:]
	}
	if i := strings.Index(p, "/data/"); i >= 0 {
		return p[i:]
	}
	return p
}

func installed(m android.TestingModule) []string {
	var out []string
	for _, p := range m.Module().(android.Module).FilesToInstall() {
		out = append(out, devicePath(p.String()))
	}
	return out
}

func libDir(t android.Target) string {
	if t.Arch.ArchType.Multilib == "lib64" {
		return "/system/lib64/"
	}
	return "/system/lib/"
}

var sealPath = regexp.MustCompile(`--path (\S+)`)

func TestInstalledLibrary(t *testing.T) {
	for _, dev := range devices {
		a := analyse(t, dev)
		for _, tg := range dev.targets {
			name := dev.name + "/" + tg.Arch.ArchType.Name
			want := libDir(tg) + "libzem_km.so"
			lib := a.ctx.ModuleForTests("libzem_km", variant(tg, "shared"))

			if got := installed(lib); !reflect.DeepEqual(got, []string{want}) {
				t.Errorf("%s: libzem_km installs as %v, want [%s]", name, got, want)
			}

			unsealed := a.ctx.ModuleForTests("libzem_km_unsealed", variant(tg, "shared"))
			if got := installed(unsealed); len(got) != 0 {
				t.Errorf("%s: the unsealed library installs as %v", name, got)
			}
			ld := unsealed.Rule("ld")
			// The symbols: the linked file before the strip, where BUILDING.md
			// says it is.
			if u := unsealed.Module().(*cc.Module).UnstrippedOutputFile(); u == nil ||
				u.String() != ld.Output.String() || !strings.HasSuffix(u.String(), "/libzem_km_unsealed/"+variant(tg, "shared")+"/unstripped/libzem_km.so") {
				t.Errorf("%s: the unstripped library is %v, the link writes %s", name, u, ld.Output)
			}
			if !strings.Contains(ld.Args["ldFlags"], "-Wl,-soname,libzem_km.so") {
				t.Errorf("%s: the library is not linked with SONAME libzem_km.so: %s", name, ld.Args["ldFlags"])
			}
			// Soong hands every compile of the library the standard and the
			// fatal warnings.
			vars := unsealed.Module().(android.Module).VariablesForTests()
			if f := vars["cflags"] + " " + vars["cppflags"]; !strings.Contains(f, "-std=c++20") || !strings.Contains(f, "-Werror") {
				t.Errorf("%s: the library is compiled without -std=c++20 -Werror: %s", name, f)
			}
			if !strings.Contains(strings.Join(ld.Implicits.Strings(), " "), "/libcutils/") {
				t.Errorf("%s: the library does not link the platform's libcutils", name)
			}

			// The installed file: copied from the prebuilt's output, which is
			// copied from the sealing rule's output. No other rule touches it.
			var install, copied android.BuildParams
			for _, p := range lib.Module().(interface{ BuildParamsForTests() []android.BuildParams }).BuildParamsForTests() {
				rule := p.Rule.String()
				if strings.Contains(rule, "strip") || strings.Contains(p.Description, "strip") {
					t.Errorf("%s: libzem_km strips its file after the seal (%s)", name, rule)
				}
				switch {
				case strings.Contains(p.Description, "}install "):
					install = p
				case strings.Contains(p.Description, "}prebuilt shared library"):
					copied = p
				}
			}
			if install.Output == nil || copied.Output == nil {
				t.Fatalf("%s: no install or copy rule for libzem_km", name)
			}
			if install.Input.String() != copied.Output.String() {
				t.Errorf("%s: installs %s, not the prebuilt's file %s", name, install.Input, copied.Output)
			}
			if !strings.Contains(copied.Args["cpFlags"], "-L") || copied.Rule.String() != android.Cp.String() {
				t.Errorf("%s: the prebuilt is made by %s %v, not a copy", name, copied.Rule, copied.Args)
			}
			if v := property(lib.Module(), "Strip"); !v.IsValid() || v.FieldByName("None").IsNil() || !v.FieldByName("None").Elem().Bool() {
				t.Errorf("%s: libzem_km lacks strip: { none: true }", name)
			}

			// What Make is handed: the same file, to install as it is, with
			// the libraries the linked file needs and no C++ runtime.
			for _, e := range android.AndroidMkEntriesForTest(t, a.config, "", lib.Module()) {
				if got := e.EntryMap["LOCAL_PREBUILT_MODULE_FILE"]; !reflect.DeepEqual(got, []string{copied.Output.String()}) {
					t.Errorf("%s: Make installs %v, not %s", name, got, copied.Output)
				}
				if v := e.EntryMap["LOCAL_STRIP_MODULE"]; len(v) != 0 && v[0] != "false" {
					t.Errorf("%s: Make strips the library: LOCAL_STRIP_MODULE %v", name, v)
				}
				libs := e.EntryMap["LOCAL_SHARED_LIBRARIES"]
				if !contains(libs, "libcutils") || contains(libs, "libc++") {
					t.Errorf("%s: the library declares the shared libraries %v", name, libs)
				}
			}

			seal := sealingRule(a, copied.Input.String())
			if seal == nil {
				t.Fatalf("%s: the installed file %s comes from no sealing rule", name, copied.Input)
			}
			m := sealPath.FindStringSubmatch(seal.RuleParams.Command)
			if m == nil || !strings.Contains(seal.RuleParams.Command, "zemkm_seal") {
				t.Fatalf("%s: the rule making %s does not seal it: %s", name, copied.Input, seal.RuleParams.Command)
			}
			if m[1] != want {
				t.Errorf("%s: sealed for %s, installed at %s", name, m[1], want)
			}
			if !strings.Contains(strings.Join(seal.Inputs.Strings(), " "), unsealedOutput(unsealed)) {
				t.Errorf("%s: the seal reads %v, not the linked library %s", name, seal.Inputs.Strings(), unsealedOutput(unsealed))
			}
		}
	}
}

func unsealedOutput(m android.TestingModule) string {
	return m.Module().(*cc.Module).OutputFile().String()
}

// sealingRule finds the rule of a sealing module that writes `file`.
func sealingRule(a *analysis, file string) *android.TestingBuildParams {
	for _, name := range []string{"libzem_km_sealed_lib", "libzem_km_sealed_lib64"} {
		for _, v := range a.ctx.ModuleVariantsForTests(name) {
			if p := a.ctx.ModuleForTests(name, v).MaybeOutput(file); p.Rule != nil {
				return &p
			}
		}
	}
	return nil
}

// The command and the boot-time publisher, and the device test: each links
// the installed library.
func TestProgramsLinkTheInstalledLibrary(t *testing.T) {
	programs := []struct{ module, path string }{
		{"zemkm", "/system/bin/zemkm"},
		{"zem_km_publish", "/system/bin/zem_km_publish"},
		{"libzem_km_device_test", ""},
	}
	for _, dev := range devices {
		a := analyse(t, dev)
		tg := dev.targets[0]
		for _, p := range programs {
			m := a.ctx.ModuleForTests(p.module, variant(tg, ""))
			if got := installed(m); p.path != "" && !reflect.DeepEqual(got, []string{p.path}) {
				t.Errorf("%s: %s installs as %v", dev.name, p.module, got)
			}
			ld := m.Rule("ld")
			lib := a.ctx.ModuleForTests("libzem_km", variant(tg, "shared")).Module().(*cc.Module).OutputFile().String()
			links := strings.Join(append(ld.Implicits.Strings(), ld.Inputs.Strings()...), " ") + " " + ld.Args["libFlags"]
			if !strings.Contains(links, lib) {
				t.Errorf("%s: %s does not link %s: %s", dev.name, p.module, lib, links)
			}
			if strings.Contains(links, "libzem_km_unsealed") || strings.Contains(links, "libzem_km_testing") {
				t.Errorf("%s: %s links another build of the library: %s", dev.name, p.module, links)
			}
		}
	}
}

// The publisher's init script: installed with it, naming the file it is
// installed as.
func TestPublisherInitScript(t *testing.T) {
	a := analyse(t, devices[0])
	m := a.ctx.ModuleForTests("zem_km_publish", variant(devices[0].targets[0], ""))
	rc := stringsProperty(m.Module(), "Init_rc")
	if len(rc) != 1 {
		t.Fatalf("zem_km_publish has the init scripts %v, want one", rc)
	}
	for _, e := range android.AndroidMkEntriesForTest(t, a.config, "", m.Module()) {
		if got := e.EntryMap["LOCAL_INIT_RC"]; !reflect.DeepEqual(got, rc) {
			t.Errorf("Make installs the init scripts %v, not %v", got, rc)
		}
	}
	text, err := os.ReadFile(filepath.Join(srcDir, rc[0]))
	if err != nil {
		t.Fatal(err)
	}
	service := regexp.MustCompile(`(?m)^service\s+(\S+)\s+(\S+)`).FindAllStringSubmatch(string(text), -1)
	if len(service) != 1 || service[0][2] != installed(m)[0] {
		t.Errorf("%s: the services %v, want one that runs %v", rc[0], service, installed(m))
	}
}

// Where each module may be built: the library and the command only for the
// device, the sealing tool only for the build machine.
func TestDeviceAndHostModules(t *testing.T) {
	cases := []struct {
		module       string
		device, host bool
	}{
		{"libzem_km", true, false},
		{"libzem_km_unsealed", true, false},
		{"zemkm", true, false},
		{"zem_km_publish", true, false},
		{"libzem_km_device_test", true, false},
		{"libzem_km_hash_test", true, false},
		{"libzem_km_rust", true, false},
		{"libzem_km_rust_test", true, false},
		{"zemkm_seal", false, true},
		{"libzem_km_headers", true, true},
	}
	for _, dev := range devices {
		a := analyse(t, dev)
		for _, c := range cases {
			var device, host bool
			for _, v := range a.ctx.ModuleVariantsForTests(c.module) {
				if strings.HasPrefix(v, "android_") {
					device = true
				} else {
					host = true
				}
			}
			if device != c.device || host != c.host {
				t.Errorf("%s: %s has device variants %v, host variants %v; want %v, %v: %v", dev.name, c.module,
					device, host, c.device, c.host, a.ctx.ModuleVariantsForTests(c.module))
			}
		}
	}
}

func TestDeviceTests(t *testing.T) {
	for _, dev := range devices {
		a := analyse(t, dev)
		tg := dev.targets[0]
		tests := moduleNames(a, "cc_test")
		if len(tests) == 0 {
			t.Fatal("Android.bp has no cc_test")
		}
		for _, name := range tests {
			m := a.ctx.ModuleForTests(name, variant(tg, ""))
			if suites := stringsProperty(m.Module(), "Test_suites"); !contains(suites, "device-tests") {
				t.Errorf("%s: %s is in the test suites %v, not device-tests", dev.name, name, suites)
			}
			if deviceOnly[name] != "" {
				continue
			}
			ld := m.Rule("ld")
			links := strings.Join(append(ld.Implicits.Strings(), ld.Inputs.Strings()...), " ")
			if !strings.Contains(links, "libcrypto") {
				t.Errorf("%s: %s does not link the platform's libcrypto", dev.name, name)
			}
		}
	}
}

// The fixture is installed beside the test, and the test looks for it
// there: in the directory its define names, relative to the test binary.
func TestFixtureBesideTheTest(t *testing.T) {
	a := analyse(t, devices[1])
	m := a.ctx.ModuleForTests("libzem_km_envelope_test", variant(devices[1].targets[0], ""))
	var dir string
	for _, f := range stringsProperty(m.Module(), "Cflags") {
		if v := strings.TrimPrefix(f, "-DZEMKM_ENVELOPE_DATA_DIR="); v != f {
			dir = strings.Trim(v, `"`)
		}
	}
	if dir == "" || strings.HasPrefix(dir, "/") {
		t.Fatalf("ZEMKM_ENVELOPE_DATA_DIR is %q, not a path relative to the test", dir)
	}
	for _, e := range android.AndroidMkEntriesForTest(t, a.config, "", m.Module()) {
		data := e.EntryMap["LOCAL_TEST_DATA"]
		if !contains(data, ":"+dir+"/default_record.txt") {
			t.Errorf("the test's data %v has no %s/default_record.txt", data, dir)
		}
	}
}

// TEST_MAPPING names every device test and only modules of Android.bp.
func TestTestMapping(t *testing.T) {
	a := analyse(t, devices[0])
	text, err := os.ReadFile(filepath.Join(srcDir, "TEST_MAPPING"))
	if err != nil {
		t.Fatal(err)
	}
	// The platform's reader takes lines of // comments too.
	text = regexp.MustCompile(`(?m)^\s*//.*$`).ReplaceAll(text, nil)
	var mapping map[string][]struct{ Name string }
	if err := json.Unmarshal(text, &mapping); err != nil {
		t.Fatalf("TEST_MAPPING: %v", err)
	}
	modules := map[string]bool{}
	a.ctx.VisitAllModules(func(m blueprint.Module) { modules[m.Name()] = true })
	presubmit := map[string]bool{}
	for group, tests := range mapping {
		for _, test := range tests {
			if !modules[test.Name] {
				t.Errorf("TEST_MAPPING's %s names %q, which is no module", group, test.Name)
			}
			if group == "presubmit" {
				presubmit[test.Name] = true
			}
		}
	}
	for _, name := range moduleNames(a, "cc_test") {
		if !presubmit[name] {
			t.Errorf("TEST_MAPPING's presubmit lacks %s", name)
		}
	}
}

func TestLicences(t *testing.T) {
	a := analyse(t, devices[0])
	kinds := map[string]bool{}
	licences := map[string]bool{}
	a.ctx.VisitAllModules(func(m blueprint.Module) {
		switch m.(type) {
		case *licenseKindModule:
			kinds[m.Name()] = true
		case *licenseModule:
			licences[m.Name()] = true
		}
	})
	var references int
	a.ctx.VisitAllModules(func(m blueprint.Module) {
		switch m := m.(type) {
		case *packageModule:
			for _, l := range m.properties.Default_applicable_licenses {
				references++
				if !licences[l] {
					t.Errorf("package %s names %q, which is no license module", m.Name(), l)
				}
			}
		case *licenseModule:
			if len(m.properties.License_kinds) == 0 {
				t.Errorf("license %s names no licence kind", m.Name())
			}
			for _, k := range m.properties.License_kinds {
				if !kinds[k] {
					t.Errorf("license %s names %q, which is no license_kind module", m.Name(), k)
				}
			}
			for _, f := range m.properties.License_text {
				if _, err := os.Stat(filepath.Join(srcDir, f)); err != nil {
					t.Errorf("license %s: %v", m.Name(), err)
				}
			}
		}
	})
	if references == 0 {
		t.Error("no package names the modules' licence")
	}
}

func moduleNames(a *analysis, moduleType string) []string {
	seen := map[string]bool{}
	a.ctx.VisitAllModules(func(m blueprint.Module) {
		if a.ctx.ModuleType(m) == moduleType {
			seen[m.Name()] = true
		}
	})
	var names []string
	for n := range seen {
		names = append(names, n)
	}
	sort.Strings(names)
	return names
}

func contains(list []string, s string) bool {
	for _, x := range list {
		if x == s {
			return true
		}
	}
	return false
}

// Soong reads every Android.bp of a tree for every device the tree builds:
// on a device without x86, the modules must be disabled and still analyse.
func TestOtherDevices(t *testing.T) {
	dev := device{"arm64 and arm", []android.Target{
		target(android.Arm64, "armv8-a", "arm64-v8a"),
		target(android.Arm, "armv7-a-neon", "armeabi-v7a"),
	}}
	a := analyse(t, dev)
	for _, name := range []string{"libzem_km", "libzem_km_unsealed", "zemkm", "zem_km_publish", "libzem_km_hash_test",
		"libzem_km_device_test", "libzem_km_rust", "libzem_km_rust_testing", "libzem_km_rust_test"} {
		for _, v := range a.ctx.ModuleVariantsForTests(name) {
			if m := a.ctx.ModuleForTests(name, v).Module().(android.Module); strings.HasPrefix(v, "android_") && m.Enabled() {
				t.Errorf("%s: %s is built for %s", dev.name, name, v)
			}
		}
	}
}

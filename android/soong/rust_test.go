// The Rust crate's modules: the library that system services link, over
// the installed libzem_km, and its device test, over the test build.
package analysis

import (
	"encoding/json"
	"os"
	"path/filepath"
	"strings"
	"testing"

	"android/soong/android"
	"android/soong/rust"
)

// The module types and mutators of Soong's Rust support, as its own tests
// register them.
func registerRust(ctx *android.TestContext) {
	ctx.RegisterModuleType("rust_library", rust.RustLibraryFactory)
	ctx.RegisterModuleType("rust_test", rust.RustTestFactory)
	ctx.PreDepsMutators(func(ctx android.RegisterMutatorsContext) {
		ctx.BottomUp("rust_libraries", rust.LibraryMutator).Parallel()
		ctx.BottomUp("rust_stdlinkage", rust.LibstdMutator).Parallel()
		ctx.BottomUp("rust_begin", rust.BeginMutator).Parallel()
	})
}

// rustVariants are the module's device variants of this target whose names
// carry `kind` (dylib, rlib).
func rustVariants(a *analysis, name string, tg android.Target, kind string) []string {
	var out []string
	for _, v := range a.ctx.ModuleVariantsForTests(name) {
		if strings.HasPrefix(v, variant(tg, "")) && strings.Contains(v, kind) {
			out = append(out, v)
		}
	}
	return out
}

// linked is every file the rustc rule hands the linker.
func linked(p android.TestingBuildParams) string {
	return strings.Join(p.Implicits.Strings(), " ") + " " + p.Args["linkFlags"]
}

func TestRustLibrary(t *testing.T) {
	for _, dev := range devices {
		a := analyse(t, dev)
		for _, tg := range dev.targets {
			name := dev.name + "/" + tg.Arch.ArchType.Name
			lib := a.ctx.ModuleForTests("libzem_km", variant(tg, "shared")).Module().(interface {
				OutputFile() android.OptionalPath
			}).OutputFile().String()
			dylibs := rustVariants(a, "libzem_km_rust", tg, "dylib")
			if len(dylibs) == 0 || len(rustVariants(a, "libzem_km_rust", tg, "rlib")) == 0 {
				t.Fatalf("%s: libzem_km_rust has no rlib and dylib: %v", name, a.ctx.ModuleVariantsForTests("libzem_km_rust"))
			}
			for _, v := range dylibs {
				m := a.ctx.ModuleForTests("libzem_km_rust", v)
				if got := m.Module().(*rust.Module).CrateName(); got != "zem_km" {
					t.Errorf("%s: libzem_km_rust is the crate %q, not zem_km", name, got)
				}
				rustc := m.Rule("rustc")
				if !strings.Contains(rustc.Args["rustcFlags"], "--edition=2021") {
					t.Errorf("%s: libzem_km_rust is not built as Rust 2021: %s", name, rustc.Args["rustcFlags"])
				}
				if links := linked(rustc); !strings.Contains(links, lib) || strings.Contains(links, "libzem_km_unsealed") ||
					strings.Contains(links, "libzem_km_testing") {
					t.Errorf("%s: libzem_km_rust (%s) links %s, not the installed libzem_km %s", name, v, links, lib)
				}
			}
		}
	}
}

func TestRustDeviceTest(t *testing.T) {
	for _, dev := range devices {
		a := analyse(t, dev)
		for _, tg := range dev.targets {
			name := dev.name + "/" + tg.Arch.ArchType.Name
			m := a.ctx.ModuleForTests("libzem_km_rust_test", variant(tg, ""))
			if suites := stringsProperty(m.Module(), "Test_suites"); !contains(suites, "device-tests") {
				t.Errorf("%s: libzem_km_rust_test is in the test suites %v, not device-tests", name, suites)
			}
			dir := "/data/nativetest/"
			if tg.Arch.ArchType.Multilib == "lib64" {
				dir = "/data/nativetest64/"
			}
			want := dir + "libzem_km_rust_test/libzem_km_rust_test"
			if got := installed(m); !contains(got, want) {
				t.Errorf("%s: libzem_km_rust_test installs as %v, want %s", name, got, want)
			}
			rustc := m.Rule("rustc")
			if !strings.Contains(rustc.Args["rustcFlags"], "--test") {
				t.Errorf("%s: libzem_km_rust_test is not built with the test harness: %s", name, rustc.Args["rustcFlags"])
			}
			if got := rustc.Inputs.Strings(); len(got) != 1 || !strings.HasSuffix(got[0], "rust/tests/envelope.rs") {
				t.Errorf("%s: libzem_km_rust_test compiles %v", name, got)
			}
			// The test build, never the installed library: the device's
			// status property is not touched.
			links := linked(rustc)
			testing := a.ctx.ModuleForTests("libzem_km_testing", variant(tg, "static")).Module().(interface {
				OutputFile() android.OptionalPath
			}).OutputFile().String()
			if !strings.Contains(links, testing) {
				t.Errorf("%s: libzem_km_rust_test does not link the test build %s: %s", name, testing, links)
			}
			if strings.Contains(links, "/libzem_km.so") || strings.Contains(links, "libzem_km_unsealed") {
				t.Errorf("%s: libzem_km_rust_test links a shared libzem_km: %s", name, links)
			}
			if libs := rustc.Args["libFlags"]; !strings.Contains(libs, "--extern zem_km=") ||
				!strings.Contains(libs, "libzem_km_rust_testing") {
				t.Errorf("%s: libzem_km_rust_test does not use the crate's testing copy: %s", name, libs)
			}
		}
	}
}

// The tree's presubmit runs the Rust device test.
func TestRustTestMapped(t *testing.T) {
	text, err := os.ReadFile(filepath.Join(srcDir, "TEST_MAPPING"))
	if err != nil {
		t.Fatal(err)
	}
	var mapping map[string][]struct{ Name string }
	if err := json.Unmarshal(text, &mapping); err != nil {
		t.Fatalf("TEST_MAPPING: %v", err)
	}
	for _, test := range mapping["presubmit"] {
		if test.Name == "libzem_km_rust_test" {
			return
		}
	}
	t.Errorf("TEST_MAPPING's presubmit does not name libzem_km_rust_test: %s", text)
}

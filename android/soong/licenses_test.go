package analysis

// Stand-ins for the license, license_kind and package module types of
// today's platform trees, which this Soong predates: each keeps the
// properties that the tree reads, so that the licence references can be
// checked.

import (
	"android/soong/android"

	"github.com/google/blueprint/proptools"
)

type licenseModule struct {
	android.ModuleBase
	properties struct {
		License_kinds []string
		License_text  []string
		Package_name  *string
	}
}

func (m *licenseModule) GenerateAndroidBuildActions(android.ModuleContext) {}

func licenseFactory() android.Module {
	m := &licenseModule{}
	m.AddProperties(&m.properties)
	android.InitAndroidModule(m)
	return m
}

type licenseKindModule struct {
	android.ModuleBase
	properties struct {
		Conditions []string
		Url        *string
	}
}

func (m *licenseKindModule) GenerateAndroidBuildActions(android.ModuleContext) {}

func licenseKindFactory() android.Module {
	m := &licenseKindModule{}
	m.AddProperties(&m.properties)
	android.InitAndroidModule(m)
	return m
}

// One per directory, named after it, as the tree's own.
type packageModule struct {
	android.ModuleBase
	properties struct {
		Default_visibility          []string
		Default_applicable_licenses []string
	}
}

func (m *packageModule) GenerateAndroidBuildActions(android.ModuleContext) {}

func packageFactory() android.Module {
	m := &packageModule{}
	m.AddProperties(&m.properties)
	android.InitAndroidModule(m)
	android.AddLoadHook(m, func(ctx android.LoadHookContext) {
		ctx.AppendProperties(&struct{ Name *string }{proptools.StringPtr("//" + ctx.ModuleDir())})
	})
	return m
}

func registerLicenseStandIns(ctx *android.TestContext) {
	ctx.RegisterModuleType("license", licenseFactory)
	ctx.RegisterModuleType("license_kind", licenseKindFactory)
	ctx.RegisterModuleType("package", packageFactory)
}

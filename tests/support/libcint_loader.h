// An installed libcint opened at run time beside the bundled integral
// library, whose entry points carry the same names: the cross-check test and
// the integral benchmark call both through function pointers. The library is
// opened with its own symbol scope so that its internal calls never reach the
// bundled library.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "integrals/one_electron/cint_api.h"

struct libcint_loader {
    void* handle = nullptr;
    void (*del_optimizer)(CINTOpt**) = nullptr;

    explicit libcint_loader(const char* path)
    {
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
        if (!handle) throw std::runtime_error(std::string("cannot open ") + path + ": " + dlerror());
        del_optimizer = reinterpret_cast<void (*)(CINTOpt**)>(symbol("CINTdel_optimizer"));
    }
    libcint_loader(const libcint_loader&) = delete;
    libcint_loader& operator=(const libcint_loader&) = delete;
    ~libcint_loader() { dlclose(handle); }

    void* symbol(const std::string& name) const
    {
        void* s = dlsym(handle, name.c_str());
        if (!s) throw std::runtime_error("libcint has no " + name);
        return s;
    }
    // name without suffix, e.g. "int2e_ip1ip2".
    cint_integral_fn integral(const std::string& name) const
    {
        return reinterpret_cast<cint_integral_fn>(symbol(name + "_sph"));
    }
    cint_optimizer_fn optimizer(const std::string& name) const
    {
        return reinterpret_cast<cint_optimizer_fn>(symbol(name + "_optimizer"));
    }
};

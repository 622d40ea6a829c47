// Loading a plug-in module the way a host on this system does: dlopen on Linux,
// LoadLibrary on Windows. Test thread only; the handle is closed by the owner.
#pragma once

#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace tindra_host {

// Owns one module handle. Copying is deleted because two owners would each close the same handle.
class SharedLibrary {
public:
    explicit SharedLibrary(const std::string& path)
    {
#ifdef _WIN32
        handle_ = LoadLibraryA(path.c_str());
        if (handle_ == nullptr)
            error_ = "LoadLibrary failed with error " + std::to_string(GetLastError());
#else
        // RTLD_NOW resolves undefined functions here, so a missing one fails the load instead of a
        // later call. RTLD_LOCAL keeps the module's symbols out of lookups by libraries loaded
        // afterwards.
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            const char* e = dlerror();
            // dlerror may return null, and a std::string must not be assigned from a null pointer.
            error_ = e != nullptr ? e : "dlopen failed";
        }
#endif
    }
    ~SharedLibrary() { close(); }
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    const std::string& error() const { return error_; }
    void* nativeHandle() const { return reinterpret_cast<void*>(handle_); }

    // T must be a pointer type. Null means the library is not loaded or does not export the name.
    template <class T>
    T symbol(const char* name) const
    {
        if (handle_ == nullptr)
            return nullptr;
#ifdef _WIN32
        return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(handle_, name)));
#else
        return reinterpret_cast<T>(dlsym(handle_, name));
#endif
    }

    void close()
    {
        if (handle_ == nullptr)
            return;
#ifdef _WIN32
        FreeLibrary(handle_);
#else
        dlclose(handle_);
#endif
        // The null handle turns a second close(), including the destructor's, into a no-op.
        // Pointers obtained from symbol() are dead from here on.
        handle_ = nullptr;
    }

private:
#ifdef _WIN32
    HMODULE handle_ = nullptr;
#else
    void* handle_ = nullptr;
#endif
    std::string error_;
};

} // namespace tindra_host

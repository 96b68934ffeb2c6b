// Small COM helpers for the Windows shell: an owning interface pointer and a
// callback object over a std::function that never lets an exception out.
#pragma once

#include <windows.h>

#include <unknwn.h>

#include <atomic>
#include <functional>
#include <utility>

namespace qorv::shell::win {

template <class T>
class Com {
 public:
  Com() = default;
  ~Com() { reset(); }
  Com(const Com& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Com& operator=(const Com& o) {
    if (this != &o) {
      if (o.p_) o.p_->AddRef();
      reset();
      p_ = o.p_;
    }
    return *this;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: releases what is held first.
  T** put() {
    reset();
    return &p_;
  }
  // Takes a reference the caller already owns.
  void attach(T* p) {
    reset();
    p_ = p;
  }
  // Adds a reference of our own.
  void share(T* p) {
    if (p) p->AddRef();
    reset();
    p_ = p;
  }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// A callback object implementing I (an interface with one Invoke(A, B)).
// Made with one reference, which the caller hands on or releases.
template <class I, class A, class B>
class Callback final : public I {
 public:
  Callback(const GUID& iid, std::function<HRESULT(A, B)> fn) : iid_(iid), fn_(std::move(fn)) {}
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, iid_)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE Invoke(A a, B b) override {
    try {
      return fn_(a, b);
    } catch (...) {
      return E_FAIL;  // nothing may unwind into the caller's frames
    }
  }

 private:
  std::atomic<ULONG> refs_{1};
  const GUID iid_;
  std::function<HRESULT(A, B)> fn_;
};

// A CoTaskMem string given by a COM call, as UTF-16 text.
inline std::wstring TakeCoString(LPWSTR s) {
  std::wstring out = s ? s : L"";
  if (s) CoTaskMemFree(s);
  return out;
}

}  // namespace qorv::shell::win

// The PNG check on Windows, through the Windows Imaging Component's PNG decoder: the frame's size is read
// before its pixels, which are then all decoded so that a truncated or damaged file is refused.
#include <windows.h>
#include <objbase.h>
#include <wincodec.h>

#include <cstring>
#include <vector>

#include "stores/png_image.h"

namespace stores {
namespace {

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Releases a COM interface pointer at scope exit.
template <class T>
struct Ref {
  T* p = nullptr;
  ~Ref() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

PngCheck decode(std::string_view bytes, std::uint32_t width, std::uint32_t height) {
  Ref<IWICImagingFactory> factory;
  if (FAILED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(factory.out())))) {
    return PngCheck::NotPng;
  }
  Ref<IWICStream> stream;
  if (FAILED(factory->CreateStream(stream.out())) ||
      FAILED(stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())),
                                          static_cast<DWORD>(bytes.size())))) {
    return PngCheck::NotPng;
  }
  Ref<IWICBitmapDecoder> decoder;
  if (FAILED(::CoCreateInstance(CLSID_WICPngDecoder, nullptr, CLSCTX_INPROC_SERVER, IID_IWICBitmapDecoder,
                                reinterpret_cast<void**>(decoder.out()))) ||
      FAILED(decoder->Initialize(stream.p, WICDecodeMetadataCacheOnDemand))) {
    return PngCheck::NotPng;
  }
  Ref<IWICBitmapFrameDecode> frame;
  UINT w = 0, h = 0;
  if (FAILED(decoder->GetFrame(0, frame.out())) || FAILED(frame->GetSize(&w, &h))) return PngCheck::NotPng;
  if (w != width || h != height) return PngCheck::WrongSize;
  Ref<IWICFormatConverter> converter;
  if (FAILED(factory->CreateFormatConverter(converter.out())) ||
      FAILED(converter->Initialize(frame.p, GUID_WICPixelFormat32bppRGBA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom))) {
    return PngCheck::NotPng;
  }
  // Row by row, so a large image needs no buffer of its whole size.
  std::vector<BYTE> row(static_cast<std::size_t>(w) * 4);
  for (UINT y = 0; y < h; ++y) {
    const WICRect rect{0, static_cast<INT>(y), static_cast<INT>(w), 1};
    if (FAILED(converter->CopyPixels(&rect, w * 4, static_cast<UINT>(row.size()), row.data()))) return PngCheck::NotPng;
  }
  return PngCheck::Ok;
}

}  // namespace

PngCheck check_png(std::string_view bytes, std::uint32_t width, std::uint32_t height) {
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kSignature, 8) != 0 || bytes.size() > 0xFFFFFFFFu) {
    return PngCheck::NotPng;
  }
  // WIC needs COM on the calling thread; a thread that already has an apartment keeps it.
  const HRESULT entered = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const PngCheck result = decode(bytes, width, height);
  if (SUCCEEDED(entered)) ::CoUninitialize();
  return result;
}

}  // namespace stores

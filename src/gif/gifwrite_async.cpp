// Compressing output images on worker threads. Each image's encoding depends only on its own
// pixels and colormaps and on the stream's global colormap, which is copied when the image is
// queued, so the bytes are those of a one-thread run.
#include <algorithm>
#include <cassert>
#include <future>
#include <memory>
#include <vector>

#include "gifwrite.h"

namespace {

void compress_and_release(Gif_Stream* gfs, Gif_Image* gfi, const Gif_CompressInfo& info,
                          int global_size) {
  // A failed compression keeps the pixels rather than leave the image without data.
  if (gif_compress_image(gfs, gfi, &info, global_size) && gfi->compressed)
    Gif_ReleaseUncompressedImage(gfi);
}

struct CompressJob {
  Gif_Image* gfi = nullptr;
  Gif_CompressInfo info{};
  int global_size = 0;
  Gif_CompressView stream;

  CompressJob(const Gif_Stream* gfs, Gif_Image* image) : gfi(image), stream(gfs) {}
  void run() { compress_and_release(stream.stream(), gfi, info, global_size); }
};

}  // namespace

Gif_CompressView::Gif_CompressView(const Gif_Stream* gfs) {
  view_.loopcount = -1;
  if (!gfs || !gfs->global) return;
  global_.ncol = global_.capacity = gfs->global->ncol;
  colors_.assign(gfs->global->col, gfs->global->col + std::max(gfs->global->ncol, 0));
  global_.col = colors_.data();
  view_.global = &global_;
}

void gif_compress_later(const Gif_Stream* gfs, Gif_Image* gfi, const Gif_CompressInfo* gcinfo) {
  gif_compress_later(gfs, gfi, gcinfo, gif_global_table_size(gfs, gcinfo));
}

void gif_compress_later(const Gif_Stream* gfs, Gif_Image* gfi, const Gif_CompressInfo* gcinfo,
                        int global_size) {
  assert(gfi->img || gfi->width == 0 || gfi->height == 0);
  const uint64_t pixels = uint64_t(gfi->width) * gfi->height;
  if (gif_worker_count() == 1 || pixels < gif_worker_min_pixels) {
    // On the spot the stream's colormap is still as it is now, so it needs no copy; the
    // compression only reads it.
    Gif_Stream view{};
    view.global = gfs ? gfs->global : nullptr;
    view.loopcount = -1;
    compress_and_release(&view, gfi, gcinfo ? *gcinfo : Gif_CompressInfo{}, global_size);
    return;
  }
  auto job = std::make_unique<CompressJob>(gfs, gfi);
  if (gcinfo) job->info = *gcinfo;
  job->global_size = global_size;
  gif_run_later([job = std::shared_ptr<CompressJob>(std::move(job))] { job->run(); }, pixels);
}

struct Gif_EncodeAhead::Job {
  Gif_Image* gfi = nullptr;
  Gif_Writer out;
  std::shared_future<void> done;  // shared by the two images of a pair

  Job() { gif_make_memory_writer(&out); }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() { Gif_Free(out.v); }
};

Gif_EncodeAhead::Gif_EncodeAhead(Gif_Stream* gfs, const Gif_Writer& settings)
    : gfs_(gfs), gcinfo_(settings.gcinfo), global_size_(settings.global_size),
      most_(size_t(gif_worker_count()) * 2) {}

Gif_EncodeAhead::~Gif_EncodeAhead() {
  for (const auto& job : jobs_) job->done.wait();
}

const Gif_Writer* Gif_EncodeAhead::take(int i) {
  current_.reset();
  top_up(i);
  if (jobs_.empty() || jobs_.front()->gfi != gfs_->images[i]) return nullptr;
  current_ = std::move(jobs_.front());
  jobs_.pop_front();
  current_->done.wait();
  top_up(i + 1);
  return &current_->out;
}

void Gif_EncodeAhead::top_up(int i) {
  next_ = std::max(next_, i);
  // Images that would be decoded first, or whose stored data would go out, stay with the
  // writer: decoding may report, and copying gains nothing. So do images too small to be
  // worth a worker.
  auto pixels = [this](int k) {
    return uint64_t(gfs_->images[k]->width) * gfs_->images[k]->height;
  };
  auto encodes = [&](int k) {
    const Gif_Image* gfi = gfs_->images[k];
    return gfi->img && !gfi->compressed && pixels(k) >= gif_worker_min_pixels;
  };
  auto new_job = [this](int k) {
    auto job = std::make_unique<Job>();
    job->gfi = gfs_->images[k];
    job->out.gcinfo = gcinfo_;
    job->out.global_size = global_size_;
    return job;
  };
  while (next_ < gfs_->nimages && jobs_.size() < most_) {
    const int k = next_++;
    if (!encodes(k)) continue;
    uint64_t work = pixels(k);
    std::unique_ptr<Job> job = new_job(k), partner;
    // Lossless neighbours go together: a worker may code them faster as a pair.
    if (gcinfo_.loss <= 0 && next_ < gfs_->nimages && encodes(next_) && jobs_.size() + 1 < most_) {
      work += pixels(next_);
      partner = new_job(next_++);
    }
    auto task = std::make_shared<std::packaged_task<void()>>(
        [this, p = job.get(), q = partner.get()] {
          if (q) {
            gif_write_image_data_pair(gfs_, p->gfi, q->gfi, &p->out, &q->out);
          } else {
            Gif_CodeTable gfc;
            gif_write_image_data(gfs_, p->gfi, &gfc, &p->out);
          }
        });
    job->done = task->get_future().share();
    jobs_.push_back(std::move(job));
    if (partner) {
      partner->done = jobs_.back()->done;
      jobs_.push_back(std::move(partner));
    }
    gif_run_later([task] { (*task)(); }, work);
  }
}

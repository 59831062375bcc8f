/*
 * Publishes a release, or a rollback to an earlier one, into a site folder. SitePublisher::Run is
 * a fixed sequence of steps that hand their results on through members: first what the site holds,
 * then which files the release has and which existing forms, patches and packs it can build on,
 * then the new files, and last the signed manifest. The live manifest is the last file written, so
 * what it lists is put in place before it. The first step that fails ends the run, and the result
 * gathers notes, new files and the bytes players will fetch.
 */
#include "release/site_publish.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/utc_time.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "release/channel.h"
#include "release/core_queue.h"
#include "release/manifest_rules.h"
#include "release/pack_index.h"
#include "release/pack_writer.h"
#include "release/path_rules.h"
#include "release/publisher.h"
#include "release/signature_file.h"

namespace tq {
namespace {

// A site-relative path of a file in the site folder.
std::string InSite(std::string_view folder, std::string_view version, std::string_view path) {
  return std::string(folder) + "/" + std::string(version) + "/" + std::string(path);
}

// The address of a site-relative path.
std::string SiteURL(std::string_view baseURL, std::string_view sitePath) {
  return ReleaseFileURL(baseURL, sitePath);
}

// Keeps the first ten characters of the time, the length of a date written YYYY-MM-DD.
std::string Today(std::chrono::sys_seconds now) { return FormatUtcTime(now).substr(0, 10); }

// Copies `from` to `to`, folders included: made anew beside it, under a name no release
// file may have, then moved over it.
Status CopyFile(const std::string& from, const std::string& to) {
  // The source is opened before anything is created, so one that cannot be read leaves no
  // temporary file behind.
  auto source = TQ_TRY(fs::MapForRead(from));
  TQ_TRY(fs::MkdirAll(ParentPath(to), 0755));
  const std::string temporary = JoinPath({ParentPath(to), ".tq-" + BaseName(to) + ".copy"});
  auto out = TQ_TRY(fs::CreateTruncate(temporary, 0644));
  TQ_TRY(out->Write(source->Bytes()));
  // Closed, and the result checked, before the move: a write error may show only here, and the
  // file at `to` must not be replaced by an incomplete one.
  TQ_TRY(out->Close());
  return fs::Replace(temporary, to);
}

// Whether the file at `path` holds exactly the content of `sha256`.
bool Holds(const std::string& path, const std::string& sha256) {
  // Anything that keeps the file from being read counts as not holding the content, so the caller
  // goes on to write it. The digests are compared as text, so `sha256` must be in the form
  // FileSHA256 gives.
  auto kind = fs::EntryKindAt(path);
  if (!kind || *kind != fs::EntryKind::File) return false;
  auto digest = FileSHA256(path);
  return digest && *digest == sha256;
}

// A manifest's files by the key of their paths (as a Windows folder tells names apart).
class FilesByPath {
 public:
  // When two paths fold to one key, the first entry wins. The map points into manifest.Files, so
  // the manifest must outlive this object and its list must not change meanwhile.
  explicit FilesByPath(const Manifest& manifest) {
    for (const ManifestFile& f : manifest.Files) byKey_.try_emplace(FoldedPathKey(f.Path), &f);
  }
  const ManifestFile* Find(const std::string& path) const {
    auto at = byKey_.find(FoldedPathKey(path));
    return at == byKey_.end() ? nullptr : at->second;
  }

 private:
  std::unordered_map<std::string, const ManifestFile*> byKey_;
};

// The lines of a signature file, without empty ones.
std::vector<std::string> LinesOf(std::string_view text) {
  std::vector<std::string> lines;
  // The lines are not parsed, so one in a form this program does not know is carried over as it
  // stands. After a last line without an end, `at` becomes size + 1, which also ends the loop.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = TrimSpace(text.substr(at, end - at));
    if (!line.empty()) lines.emplace_back(line);
    at = end + 1;
  }
  return lines;
}

// Serves one publish: Run moves the result out, so it cannot be called twice. The request is held
// by reference and must outlive the object.
class SitePublisher {
 public:
  explicit SitePublisher(const SitePublishRequest& request) : req_(request) {}

  // The order matters. ReadChannel sets the address and serial, and ChooseContents sets the
  // version that ReadEarlierReleases leaves out. PreparePacks must list the packs folder before
  // DescribeRelease gets to start the packer. Report comes after Write because it counts the bytes
  // of the manifest and signatures that were written.
  Result<SitePublication> Run() {
    TQ_TRY(ReadChannel());
    TQ_TRY(ChooseContents());
    TQ_TRY(ReadEarlierReleases());
    TQ_TRY(FindEarlierForms());
    TQ_TRY(PreparePacks());
    DescribedRelease described = TQ_TRY(DescribeRelease(contents_, Info()));
    TQ_TRY(CopyNewFiles(described));
    TQ_TRY(Pack(described.manifest));
    Manifest manifest = TQ_TRY(Compose(std::move(described.manifest)));
    TQ_TRY(Write(manifest));
    Report(manifest);
    return std::move(out_);
  }

 private:
  std::string Site(std::string_view relative) const {
    return JoinPath({req_.siteDir, std::string(relative)});
  }

  Status ReadChannel() {
    TQ_TRY(CheckFolders());
    if (auto live = TQ_TRY(ReadLiveManifest(req_.siteDir, req_.channel))) live_ = std::move(*live);
    history_ = TQ_TRY(ReadHistory(req_.siteDir, req_.channel));
    base_ = req_.baseURL;
    // An address in the request wins; otherwise the live manifest's is kept, so only the first
    // publish to a site has to name one.
    if (base_.empty() && live_) base_ = live_->manifest.BaseURL;
    if (base_.empty())
      return Fail(
          "the address the site is served under is not known: no manifest of the "
          "site names it",
          ErrorKind::Refused);
    base_ = base_.substr(0, base_.find_last_not_of('/') + 1);
    // The new serial is above both the live manifest's and the newest in the history: with 7 live
    // and 9 in the history it is 10. The front is the highest because ReadHistory sorts that way.
    serial_ = 1 + std::max(live_ ? live_->manifest.Serial : 0,
                           history_.empty() ? 0 : history_.front().serial);
    return {};
  }

  // Whatever a publish writes into the release folder would ship with the next one, and
  // a site inside the release would list itself.
  Status CheckFolders() const {
    if (!req_.releaseDir.empty() && !fs::IsDir(req_.releaseDir))
      return Fail("release folder " + Quote(req_.releaseDir) + " is not a folder");
    const std::pair<std::string_view, const std::string*> folders[] = {
        {"site", &req_.siteDir}, {"release", &req_.releaseDir}, {"launcher", &req_.launcherDir}};
    // Each pair is tried both ways round, as either folder may be the outer one. Comparing the
    // pointers only skips a folder against itself. The outer folder must exist to hold anything,
    // but the inner one need not exist yet.
    for (const auto& [innerName, inner] : folders) {
      for (const auto& [outerName, outer] : folders) {
        if (inner == outer || inner->empty() || outer->empty() || !fs::IsDir(*outer)) continue;
        if (auto inside = LiesWithin(*inner, *outer); inside && *inside)
          return Fail("the " + std::string(innerName) + " folder " + Quote(*inner) +
                          " lies inside the " + std::string(outerName) + " folder " +
                          Quote(*outer) + ", which would then ship or hold it; keep them apart",
                      ErrorKind::Refused);
      }
    }
    return {};
  }

  Status ChooseContents() {
    if (req_.rollback) return ChooseRollback();
    version_ = req_.version;
    // Checked before the version is first used in a path, since it becomes a folder name under
    // both files/ and forms/.
    TQ_TRY(CheckSiteVersion(version_));
    ReleaseListing listing = TQ_TRY(ListReleaseFiles(req_.releaseDir));
    for (const std::string& path : listing.skipped)
      out_.notes.push_back("skipping " + path + " (not a regular file)");
    for (const std::string& path : listing.clutter)
      out_.notes.push_back("leaving out " + path + " (left behind by a file manager)");
    for (const std::string& path : listing.files)
      contents_.push_back({path, JoinPath({req_.releaseDir, path})});
    // A known version is only noted here, not refused: Info passes the refusal on to
    // DescribeRelease, which is where the contents are looked at.
    published_ = TQ_TRY(VersionPublished(req_.siteDir, version_));
    return {};
  }

  // The release before the live one's version first came, as the history has it: the
  // live release may have been renewed, or rolled back to, since then.
  Status ChooseRollback() {
    if (!live_)
      return Fail("nothing to roll back: the site holds no manifest of the " + Quote(req_.channel) +
                      " channel",
                  ErrorKind::Refused);
    const std::string& current = live_->manifest.Version;
    // Searching below the first serial makes repeated rollbacks go further back. Take serials 1 to
    // 4 with versions 1.0, 1.1, 1.2 and, after a rollback, 1.1 again: 1.1 first came at 2, so the
    // target is 1.0 at serial 1, not the withdrawn 1.2 at serial 3.
    const int64_t first = FirstSerialOf(current);
    const auto at = std::find_if(history_.begin(), history_.end(), [&](const HistoryEntry& e) {
      return e.version != current && e.serial < first;
    });
    if (at == history_.end())
      return Fail("nothing to roll back to: the site's history of the " + Quote(req_.channel) +
                      " channel has no release before " + current,
                  ErrorKind::Refused);
    target_ = TQ_TRY(ReadHistoryManifest(req_.siteDir, *at));
    out_.withdrawn = current;
    version_ = target_->manifest.Version;
    // The target's addresses are read against the address it was published under, which differs
    // from the present one if the site has moved since.
    const std::string targetBase = BaseOf(target_->manifest);
    // A rollback takes its contents from the site, not from a release folder. Each file is looked
    // for before anything is written, so a missing one stops the rollback with the site untouched.
    for (const ManifestFile& f : target_->manifest.Files) {
      const auto local = SitePathOf(f.URL, targetBase);
      if (!local || !fs::Exists(Site(*local)))
        return Fail("cannot roll back to " + version_ + ": its file " + Quote(f.Path) +
                        " is not in the site (" + f.URL + ")",
                    ErrorKind::NotFound);
      contents_.push_back({f.Path, Site(*local)});
    }
    return {};
  }

  // The serial that first published `version` on the channel.
  int64_t FirstSerialOf(const std::string& version) const {
    // Starting from the live serial gives an answer even when the history does not hold the
    // version. The caller passes the live manifest's version, for which that start is right.
    int64_t first = live_ ? live_->manifest.Serial : 0;
    for (const HistoryEntry& e : history_)
      if (e.version == version) first = std::min(first, e.serial);
    return first;
  }

  std::string BaseOf(const Manifest& m) const { return m.BaseURL.empty() ? base_ : m.BaseURL; }

  // The channel's last few releases, newest first: what the files get patches from and
  // what the report tells the cost of coming from.
  Status ReadEarlierReleases() {
    // Seeding the set with the version being published keeps it from being its own predecessor.
    // With patchReleases 2, version 1.3 and a history of 1.3, 1.2, 1.2, 1.1 and 1.0, the newest
    // 1.2 and then 1.1 are kept. In a rollback the withdrawn version can be among them, as players
    // come from it.
    std::set<std::string> versions{version_};
    for (const HistoryEntry& e : history_) {
      // Tested before anything is read, so a patchReleases of zero or less keeps no earlier
      // release at all.
      if (static_cast<int>(earlier_.size()) >= req_.patchReleases) break;
      if (!versions.insert(e.version).second) continue;
      earlier_.push_back(TQ_TRY(ReadHistoryManifest(req_.siteDir, e)));
    }
    // A site published by hand has no history, only its live manifest.
    if (history_.empty() && live_ && live_->manifest.Version != version_ && req_.patchReleases > 0)
      earlier_.push_back(*live_);
    return {};
  }

  // An entry whose files all lie in the site at the sizes it lists, without the patches
  // that do not.
  std::optional<ManifestFile> InPlace(const ManifestFile& entry, const std::string& base) const {
    // Presence and size are all that is compared, and no content is read. An address outside the
    // release's base counts as missing, and without a size the file only has to exist.
    const auto lies = [&](const std::string& url, std::optional<int64_t> size) {
      const auto local = SitePathOf(url, base);
      if (!local) return false;
      auto actual = fs::FileSize(Site(*local));
      return actual && (!size || *actual == *size);
    };
    // An entry without a chunk index is of no use here. A listed compressed form that is missing
    // or has another size also rules the whole entry out, while a bad patch costs only that patch.
    if (entry.Chunks.empty() || !lies(entry.URL, entry.Size) || !lies(entry.Chunks, {}))
      return std::nullopt;
    for (const CompressedForm* form : {&entry.Frames, &entry.Zstd})
      if (!form->empty() && !lies(form->URL, form->Size)) return std::nullopt;
    ManifestFile kept = entry;
    std::erase_if(kept.Patches, [&](const FilePatch& p) { return !lies(p.URL, p.Size); });
    return kept;
  }

  Status FindEarlierForms() {
    // Every channel's live manifest is a source, so a release can take over files first shipped on
    // another channel. The pointers reach into `lives`, which ends with this method; that is fine
    // because forms_ receives copies of the entries.
    std::vector<const Manifest*> sources;
    const std::vector<SiteManifest> lives = TQ_TRY(ReadLiveManifests(req_.siteDir));
    for (const SiteManifest& m : lives) sources.push_back(&m.manifest);
    for (const SiteManifest& m : earlier_) sources.push_back(&m.manifest);
    if (target_) sources.push_back(&target_->manifest);
    for (const Manifest* m : sources)
      for (const ManifestFile& f : m->Files)
        if (auto kept = InPlace(f, BaseOf(*m))) forms_.push_back(std::move(*kept));
    return {};
  }

  ReleaseInfo Info() {
    ReleaseInfo info{.baseURL = SiteURL(base_, std::string(kSiteFilesFolder) + "/" + version_),
                     .version = version_,
                     .publishedAt = req_.publishedAt.empty() ? Today(req_.now) : req_.publishedAt,
                     .news = {}};
    info.chunksDir = Site(std::string(kSiteFormsFolder) + "/" + version_);
    info.chunksBaseURL = SiteURL(base_, std::string(kSiteFormsFolder) + "/" + version_);
    info.earlierForms = forms_;
    info.compression = req_.compression;
    info.progress = req_.progress;
    // The small files' packs are made among the files' forms; a rollback's are there.
    if (!target_)
      info.alongside = [this](std::span<const ManifestFile> entries, CoreQueue& queue) {
        // The packer is kept in a member because its jobs go into DescribeRelease's queue while
        // its result is collected only later, in Pack. If this function is never called, packer_
        // stays empty and Pack lists no packs.
        packer_.emplace(req_.releaseDir, entries, req_.siteDir, base_, req_.compression,
                        earlierPacks_);
        packer_->AddJobs(queue);
      };
    // Stays unset in a rollback, since ChooseRollback returns before published_ is filled in; the
    // target's version is of course in the history already.
    if (published_)
      info.refuseNewContent = "version " + version_ +
                              " is published already with other content; give this release a "
                              "new version";
    // For each file, the earlier copies that map to a path in the site are offered as patch
    // sources, newest release first. Their digests are put in lower case without blanks, because a
    // manifest made by hand may write them otherwise.
    for (const SiteManifest& r : earlier_) {
      const FilesByPath files(r.manifest);
      for (const ReleaseContent& c : contents_)
        if (const ManifestFile* old = files.Find(c.path))
          if (auto local = SitePathOf(old->URL, BaseOf(r.manifest)))
            info.patchSources[c.path].push_back({Site(*local), AsciiLower(TrimSpace(old->SHA256))});
    }
    return info;
  }

  void Added(const std::string& sitePath, int64_t size) {
    out_.newFiles.push_back(sitePath);
    out_.newBytes += size;
  }

  // The plain copy of each file that is new to the site, under the release's version.
  Status CopyNewFiles(const DescribedRelease& described) {
    // These forms are on disk already when DescribeRelease returns, so they are only recorded. A
    // size that cannot be read counts as 0 rather than failing the publish.
    for (const std::string& written : described.written) {
      const std::string sitePath = InSite(kSiteFormsFolder, version_, written);
      Added(sitePath, fs::FileSize(Site(sitePath)).value_or(0));
    }
    // Many files at once: their folders' entries cost more than their bytes.
    CoreQueue copies(req_.compression.threads);
    // contents_, described.reused and the manifest's Files run in parallel: index i means the same
    // file in all three.
    for (size_t i = 0; i < contents_.size(); ++i) {
      if (described.reused[i]) continue;
      const ManifestFile& entry = described.manifest.Files[i];
      const std::string sitePath = InSite(kSiteFilesFolder, version_, entry.Path);
      Added(sitePath, entry.Size.value_or(0));
      // The job keeps a reference to the entry, which lives in `described` until Run below has
      // finished, but takes its own copy of sitePath, which ends with each turn of the loop.
      copies.Add(entry.Size.value_or(0), 1, [this, &entry, sitePath, i](int) -> Status {
        // What a publish that did not finish left is replaced; nothing lists it.
        if (Holds(Site(sitePath), entry.SHA256)) return {};
        return CopyFile(contents_[i].file, Site(sitePath));
      });
    }
    return copies.Run();
  }

  // The small files in packs, which the site keeps in one folder for every release: a
  // pack is named after its bytes, so an unchanged one is the same file. A rollback
  // brings back the packs it had.
  Status Pack(Manifest& manifest) {
    if (target_) {
      const Manifest& m = target_->manifest;
      const std::string base = BaseOf(m);
      const auto inSite = [&](const std::string& url) {
        const auto local = SitePathOf(url, base);
        return local && fs::Exists(Site(*local));
      };
      // All or nothing: the index and every pack must still be in the site. If one is gone, the
      // manifest lists no packs at all rather than an index that points to a missing one.
      if (!m.PackIndex.empty() && inSite(m.PackIndex.URL) &&
          std::ranges::all_of(m.Packs, [&](const CompressedForm& p) { return inSite(p.URL); })) {
        manifest.Packs = m.Packs;
        manifest.PackIndex = m.PackIndex;
      }
      return {};
    }
    if (!packer_) return {};
    WrittenPacks packs = TQ_TRY(packer_->Finish());
    std::vector<std::pair<std::string, int64_t>> written;
    if (!packs.index.empty()) written.emplace_back(packs.index.URL, packs.index.Size);
    for (const CompressedForm& pack : packs.packs) written.emplace_back(pack.URL, pack.Size);
    for (const auto& [url, size] : written) {
      const auto local = SitePathOf(url, base_);
      // A pack whose name was in the folder before has the same bytes, so it is listed in the
      // manifest but not counted as new.
      if (local && !packsBefore_.contains(BaseName(*local))) Added(*local, size);
    }
    manifest.Packs = std::move(packs.packs);
    manifest.PackIndex = std::move(packs.index);
    return {};
  }

  // What the packs are made from: the packs already in the site.
  Status PreparePacks() {
    if (target_) return {};
    const std::string folder = Site(kSitePacksFolder);
    // Only the names are kept, as a pack's name stands for its content. On the first publish the
    // folder does not exist and the set stays empty.
    if (fs::IsDir(folder))
      for (const fs::DirEntry& e : TQ_TRY(fs::ReadDir(folder))) packsBefore_.insert(e.name);
    earlierPacks_ = TQ_TRY(EarlierPacksInSite());
    return {};
  }

  // The packs of the releases whose forms a file may take, with their files here.
  Result<std::vector<EarlierPacks>> EarlierPacksInSite() const {
    std::vector<EarlierPacks> packs;
    std::vector<const Manifest*> sources;
    const std::vector<SiteManifest> lives = TQ_TRY(ReadLiveManifests(req_.siteDir));
    for (const SiteManifest& m : lives) sources.push_back(&m.manifest);
    for (const SiteManifest& m : earlier_) sources.push_back(&m.manifest);
    for (const Manifest* m : sources) {
      const std::string base = BaseOf(*m);
      const auto index = SitePathOf(m->PackIndex.URL, base);
      if (m->PackIndex.empty() || !index) continue;
      auto text = fs::ReadFile(Site(*index), kPackIndexLimit);
      // A failed read is turned into a failed decode, so the one test below covers both. Old packs
      // only save work here, so a damaged index does not stop the publish.
      auto decoded = text ? DecodePackIndex(*text) : Result<PackIndex>(Fail(text.error()));
      if (!decoded) continue;  // Its frames are made again.
      EarlierPacks e{.index = std::move(*decoded), .packFiles = {}};
      for (const CompressedForm& pack : m->Packs)
        if (const auto local = SitePathOf(pack.URL, base); local && fs::Exists(Site(*local)))
          e.packFiles.push_back(Site(*local));
      // The count matches only when every pack was found, which also keeps packFiles in the same
      // order as the manifest's Packs. With one pack gone, the release is left out altogether.
      if (e.packFiles.size() == m->Packs.size()) packs.push_back(std::move(e));
    }
    return packs;
  }

  Result<LauncherRelease> Launcher() {
    // A rollback brings back the release as it was, its launcher entry too.
    if (!req_.launcher && target_) return target_->manifest.Launcher;
    // With neither a new launcher nor a rollback, the live entry is carried on, so publishing a
    // release does not withdraw the launcher. A first publish gets an empty entry.
    if (!req_.launcher) return live_ ? live_->manifest.Launcher : LauncherRelease{};
    const LauncherRelease& entry = *req_.launcher;
    for (const LauncherBuild& build : entry.Platforms) {
      for (const ManifestFile& f : build.Files) {
        const auto sitePath = SitePathOf(f.URL, base_);
        if (!sitePath || !sitePath->starts_with(std::string(kSiteLauncherFolder) + "/"))
          return Fail("launcher file " + f.URL + " does not lie under the site's " +
                      std::string(kSiteLauncherFolder) + "/");
        // A file that already has the right content is left alone, so the same launcher can be
        // given again with each release.
        if (Holds(Site(*sitePath), f.SHA256)) continue;
        // Other content in that place is refused when a manifest checked by PublishedLauncher
        // offers this version, as players may be fetching it. Otherwise it is taken as left by an
        // unfinished publish and replaced.
        if (fs::Exists(Site(*sitePath)) && PublishedLauncher(entry.Version))
          return Fail("launcher " + entry.Version +
                          " is published already with other files; give this launcher a new "
                          "version",
                      ErrorKind::Refused);
        TQ_TRY(CopyFile(JoinPath({req_.launcherDir, build.Platform, f.Path}), Site(*sitePath)));
        Added(*sitePath, f.Size.value_or(0));
      }
    }
    return entry;
  }

  // Whether a manifest the site holds offers launcher `version`.
  bool PublishedLauncher(const std::string& version) const {
    const auto offers = [&](const Manifest& m) { return m.Launcher.Version == version; };
    if (live_ && offers(live_->manifest)) return true;
    return std::ranges::any_of(earlier_, [&](const SiteManifest& m) { return offers(m.manifest); });
  }

  std::vector<NewsItem> News() const {
    std::vector<NewsItem> news;
    // What counts is whether a list was given, not whether it has items: an empty one clears the
    // news, while none at all keeps the target's or the live manifest's.
    if (req_.news) {
      news = *req_.news;
    } else if (target_) {
      news = target_->manifest.News;
    } else if (live_) {
      news = live_->manifest.News;
    }
    // The notice goes first whichever news was chosen above, even a list given in the request. It
    // needs out_.withdrawn, which ChooseRollback has set by now.
    if (req_.rollback)
      news.insert(news.begin(),
                  NewsItem{.Date = Today(req_.now),
                           .Title = "Back to v" + version_,
                           .Summary = "v" + out_.withdrawn + " is withdrawn; this is v" + version_ +
                                      " again."});
    return news;
  }

  Result<Manifest> Compose(Manifest manifest) {
    manifest.News = News();
    manifest.Serial = serial_;
    manifest.Expires = FormatUtcTime(req_.now + req_.expiresIn);
    manifest.Channel = req_.channel;
    manifest.BaseURL = base_;
    // As with the news, a missing list keeps the live manifest's mirrors and an empty one removes
    // them. The channels below follow the same rule.
    manifest.Mirrors = req_.mirrors
                           ? *req_.mirrors
                           : (live_ ? live_->manifest.Mirrors : std::vector<std::string>{});
    manifest.Channels = req_.channels
                            ? *req_.channels
                            : (live_ ? live_->manifest.Channels : std::vector<OfferedChannel>{});
    manifest.Launcher = TQ_TRY(Launcher());
    // What to remove follows from comparing the live manifest with the new one, so a channel's
    // first publish removes nothing. A refused removal becomes a note and does not stop the
    // publish.
    if (live_) {
      Retirement retired = RetiredFiles(live_->manifest, manifest);
      for (const RefusedRemoval& refused : retired.refused)
        out_.notes.push_back("leaving out the removal of " + refused.path + " (" + refused.reason +
                             "), which no launcher would carry out");
      manifest.Removed = std::move(retired.removed);
      out_.replaced = live_->manifest;
    }
    return manifest;
  }

  // The history's copy first, then the signature file with the lines of both manifests,
  // then the manifest: each written whole under a temporary name and moved into place.
  Status Write(const Manifest& manifest) {
    // This one string is measured, signed and written to both places. Encoding the manifest a
    // second time could give other bytes, which the signatures would not match.
    const std::string text = ToJson(manifest, JsonStyle::Lines) + "\n";
    // Signed, a manifest is read whole: one beyond that every launcher would refuse.
    if (text.size() > kManifestLimit)
      return Fail("the manifest would hold " + std::to_string(text.size()) +
                      " bytes, more than the " + std::to_string(kManifestLimit) +
                      " a launcher reads of one; nothing was switched (the release has too many "
                      "files for one manifest)",
                  ErrorKind::Refused);
    if (text.size() > kEarlierManifestLimit)
      out_.notes.push_back("the manifest takes " + std::to_string(text.size()) +
                           " bytes; launchers built before manifests could grow past " +
                           std::to_string(kEarlierManifestLimit) +
                           " bytes refuse it, so bring players the newest launcher in a smaller "
                           "release first");
    // live_->signatures holds the live manifest's own lines when the history has them, so only one
    // generation is carried over and the file does not grow with each publish.
    std::vector<std::string> kept = live_ ? LinesOf(live_->signatures) : std::vector<std::string>{};
    // With a single key and nothing carried over, the line is written bare, without a key id. As
    // soon as the file holds more than one line, the new ones name their keys so that a reader can
    // tell which to try.
    const bool alone = req_.keys.size() == 1 && kept.empty();
    const std::string own = TQ_TRY(SignatureLines(text, req_.keys, !alone));
    // With 2 keys there is room for 8 - 2 = 6 older lines, so of 7 the last is dropped. Taking the
    // minimum first keeps the unsigned subtraction from wrapping when there are more than 8 keys.
    const size_t room = kMaxSignatureLines - std::min(kMaxSignatureLines, req_.keys.size());
    if (kept.size() > room) {
      out_.notes.push_back("the signature file keeps " + std::to_string(room) + " of the " +
                           std::to_string(kept.size()) +
                           " lines of the manifest it replaces (it holds " +
                           std::to_string(kMaxSignatureLines) + " at most)");
      kept.resize(room);
    }
    std::string signatures = own;
    for (const std::string& line : kept) signatures += line + "\n";

    const std::string history = HistoryFileName(req_.channel, serial_, manifest.Version);
    // The history's signature file gets the new lines only. This is what later lets
    // ReadLiveManifest tell the manifest's own signatures from those carried over.
    for (const auto& [name, data] :
         {std::pair<std::string, const std::string&>{history, text}, {history + ".sig", own}}) {
      TQ_TRY(fs::MkdirAll(ParentPath(Site(name)), 0755));
      TQ_TRY(fs::WriteFileAtomically(Site(name), data, 0644, fs::FailedWrite::RemoveTemporary));
      Added(name, static_cast<int64_t>(data.size()));
    }
    const std::string name = SiteManifestName(req_.channel);
    // Until the manifest below is replaced, the old one is served beside this new signature file.
    // The lines carried over let it still be verified in that moment.
    TQ_TRY(fs::WriteFileAtomically(Site(name + ".sig"), signatures, 0644,
                                   fs::FailedWrite::RemoveTemporary));
    // This is the switch to the new release. It and the signature file are not passed to Added,
    // since they replace files instead of adding to the site.
    TQ_TRY(fs::WriteFileAtomically(Site(name), text, 0644, fs::FailedWrite::RemoveTemporary));
    out_.published = {.file = name, .text = text, .signatures = signatures, .manifest = manifest};
    return {};
  }

  // The bytes a player on each earlier release, and a fresh install, fetch.
  void Report(const Manifest& manifest) {
    // Every player is counted as fetching the manifest and its signature file, even one whose
    // files have not changed.
    const auto overhead =
        static_cast<int64_t>(out_.published.text.size() + out_.published.signatures.size());
    const Manifest nothing;
    // A null `from` stands for a fresh install: no file is found in the empty manifest, so `old`
    // stays empty, no patch can match and each file is fetched whole.
    const auto fetch = [&](const Manifest* from) {
      PlayerFetch f{.version = from ? from->Version : "", .bytes = overhead};
      const FilesByPath had(from ? *from : nothing);
      for (const ManifestFile& file : manifest.Files) {
        const ManifestFile* entry = had.Find(file.Path);
        const std::string old = entry ? AsciiLower(TrimSpace(entry->SHA256)) : "";
        if (old == file.SHA256) continue;
        // A patch applies only when it starts from exactly the content the player has. It is then
        // counted even if a compressed form would be smaller.
        const auto patch = std::ranges::find_if(
            file.Patches, [&](const FilePatch& p) { return !old.empty() && p.From == old; });
        if (patch != file.Patches.end()) {
          f.bytes += patch->Size;
          ++f.patches;
          continue;
        }
        // The cheapest way to fetch the file whole: one of 1000 bytes with forms of 420 and 400
        // counts 400. Packs are left out of this sum.
        int64_t smallest = file.Size.value_or(0);
        for (const CompressedForm* form : {&file.Frames, &file.Zstd})
          if (!form->empty()) smallest = std::min(smallest, form->Size);
        f.bytes += smallest;
        ++f.whole;
      }
      return f;
    };
    // The earlier releases come newest first, in the order of earlier_, and the fresh install is
    // the last entry.
    for (const SiteManifest& r : earlier_) out_.fetches.push_back(fetch(&r.manifest));
    out_.fetches.push_back(fetch(nullptr));
  }

  const SitePublishRequest& req_;
  std::optional<SiteManifest> live_;
  std::vector<HistoryEntry> history_;
  std::string base_;
  int64_t serial_ = 0;
  std::string version_;
  bool published_ = false;
  // Being set is also what marks a rollback for the later steps: it turns off the packing and
  // supplies the old packs, news and launcher entry.
  std::optional<SiteManifest> target_;  // A rollback's.
  std::vector<ReleaseContent> contents_;
  std::vector<SiteManifest> earlier_;
  std::vector<ManifestFile> forms_;
  std::set<std::string> packsBefore_;  // The names in the site's packs folder before.
  std::vector<EarlierPacks> earlierPacks_;
  // Empty until DescribeRelease calls the function that Info gave it.
  std::optional<PackWriter> packer_;
  SitePublication out_;
};

}  // namespace

Result<SitePublication> PublishToSite(const SitePublishRequest& request) {
  // Refused before the site is even read, so a publish without a key leaves no copied files behind
  // and no unsigned manifest can replace a signed one.
  if (request.keys.empty()) return Fail("no release key to sign with", ErrorKind::Refused);
  return SitePublisher(request).Run();
}

}  // namespace tq

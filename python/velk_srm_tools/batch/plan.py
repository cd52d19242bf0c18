"""What a batch will do, decided before any pixel is read: the inputs found,
one job per input and Q with the paths of its outputs, and what is refused.

Planning reads names and headers only and writes nothing. It refuses an
option that a source cannot honour (`Refused`: the whole command line is
wrong), and an input whose outputs would overwrite an input, another
output of the run or the run's log (that input alone fails).
"""

from __future__ import annotations

import dataclasses
import hashlib
import os
import stat
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from .. import io
from .._checks import DEFAULT_Q, measure_name
from ..arguments import NO_SPACING
from ..io import FileError, dicom, omezarr
from .options import OPTIONS
from .sources import DicomSeriesSource, FileSource, Source, ZarrSource, dicom_series, source_for


class Refused(Exception):
    """A command line that cannot run as given (exit status 2).

    Its str() is the one line for the user.
    """


class PlanError(Exception):
    """An input whose outputs cannot be placed; its str() says why."""


@dataclass(frozen=True)
class Options:
    """What the pipeline does with one input, as for every source.

    Attributes
    ----------
    q : float
        The merge test's Q.
    grey : bool
        Convert RGB to grey by luminance first (--grey).
    cast : str or None
        The type --cast rescales untaken pixel types onto: "uint8",
        "uint16" or "uint32".
    bits : int or "auto" or None
        --bits; "auto": the values' own span.
    min_size : int
        --min-size.
    max_pixels : int
        The most values an input may hold (--max-pixels).
    series : int or None
        The series of a TIFF (--series).
    compression : str or None
        Of TIFF outputs: "zlib", or None for uncompressed.
    channel_axis : int or "none" or None
        --channel-axis; "none": no channels, not even guessed.
    mask : Path or None
        The mask file (--mask).
    mask_digest : str or None
        Of the mask file's bytes, which the outputs record.
    spacing : tuple of float or "none" or None
        --spacing; "none": pixels, whatever the file says; None: the
        file's.
    measure : tuple of (str, Path)
        --measure: each other image by name.
    measure_digests : tuple of str
        Of each measured file's bytes, which the outputs record.
    """

    q: float = DEFAULT_Q
    grey: bool = False
    cast: str | None = None
    bits: int | str | None = "auto"  # "auto": the values' own span; "type": the type's full range
    min_size: int = 1
    max_pixels: int = io.MAX_PIXELS
    series: int | None = None
    compression: str | None = "zlib"  # of TIFF outputs; None: uncompressed
    channel_axis: int | str | None = None  # "none": no channels, not even guessed
    mask: Path | None = None
    mask_digest: str | None = None  # of the mask file's bytes, which the outputs record
    spacing: tuple[float, ...] | str | None = None  # "none": pixels, whatever the file says
    measure: tuple[tuple[str, Path], ...] = ()
    measure_digests: tuple[str, ...] = ()

    @property
    def settings(self) -> str:
        """What the outputs depend on, as they record it: one line.

        Returns
        -------
        str
            Q, --bits as given, --min-size, the mask (by its digest, so
            that the same mask named otherwise, or made absolute for a
            cluster, is the same), --cast, --grey and --channel-axis, and
            --spacing and --measure (by digest) when given; not how the job
            runs (-j, the runner) nor how files are stored.
        """
        values: dict[str, object] = {
            "Q": io.describe_q(self.q), "bits": self.bits, "min-size": self.min_size,
            "mask": self.mask_digest, "cast": self.cast, "grey": "yes" if self.grey else "no",
            "channel-axis": self.channel_axis,
        }
        # Only when given, so that outputs made before these options existed still count.
        if self.spacing is not None:
            values["spacing"] = self.spacing if isinstance(self.spacing, str) else \
                ",".join(map(io.describe_q, self.spacing))
        if self.measure:
            values["measure"] = ",".join(f"{name}:{digest}" for (name, _), digest
                                         in zip(self.measure, self.measure_digests, strict=True))
        return " ".join(f"{name}={'none' if value is None else value}" for name, value in values.items())


# How a record names the outputs written with the result.
WITH = "with="


def _parsed(record: str | None) -> tuple[str, set[str]] | None:
    """A record's settings, and the outputs it says were written with the result."""
    if record is None:
        return None
    settings, _, written = record.rpartition(f" {WITH}")
    return (settings, set(filter(None, written.split("+")))) if settings else (record, set())


def mask_digest(path: Path) -> str:
    """The digest of a mask file, as outputs record it.

    Parameters
    ----------
    path : Path
        The mask file.

    Returns
    -------
    str
        "sha256:" and the first 16 hex digits of its bytes' SHA-256;
        "unreadable" when it cannot be read (its jobs fail then, and say why).
    """
    try:
        with open(path, "rb") as stream:
            return "sha256:" + hashlib.file_digest(stream, "sha256").hexdigest()[:16]
    except OSError:
        return "unreadable"


@dataclass(frozen=True)
class Request:
    """A batch as the command line asks for it.

    It holds the inputs, and a field for each option of the table
    (`options.OPTIONS`), which also says each option's default and help.

    Attributes
    ----------
    inputs : sequence of str
        The files, folders and OME-Zarr images named.
    q_values : sequence of float
        -Q.
    output : str or None
        -o.
    recursive : bool
        -r.
    labels : bool
        --labels.
    table : bool
        --table.
    adjacency : bool
        --adjacency.
    polygons : bool
        --polygons.
    spacing : list of float, or ["none"], or None
        --spacing as given.
    measure : list of (str, str) or None
        --measure: each NAME=FILE given.
    preview : bool
        --preview.
    bits : int or "auto" or None
        --bits; "auto": the values' own span.
    min_size : int
        --min-size.
    jobs : int
        -j; 0: one per CPU.
    processes : bool
        --processes.
    scheduler : str or None
        --scheduler.
    log : str or None
        --log.
    grey : bool
        --grey.
    channel_axis : int or "none" or None
        --channel-axis; "none": no channels, not even guessed.
    mask : str or None
        --mask.
    cast : str or None
        --cast.
    compression : str or None
        --compression as given: None when not given.
    skip_existing : bool
        --skip-existing.
    force : bool
        --force.
    max_pixels : int
        --max-pixels.
    series : int or None
        --series.
    """

    inputs: Sequence[str]
    q_values: Sequence[float]
    output: str | None
    recursive: bool
    labels: bool
    table: bool
    adjacency: bool
    polygons: bool
    spacing: Sequence[float | str] | None
    measure: Sequence[tuple[str, str]] | None
    preview: bool
    bits: int | str | None  # "auto": the values' own span
    min_size: int
    jobs: int  # 0: one per CPU
    processes: bool
    scheduler: str | None
    log: str | None
    grey: bool
    channel_axis: int | str | None  # "none": no channels, not even guessed
    mask: str | None
    cast: str | None
    compression: str | None  # as given: None when not given
    skip_existing: bool
    force: bool
    max_pixels: int
    series: int | None

    def given(self) -> dict[str, object]:
        """The options given, by the names the command line spells them.

        Returns
        -------
        dict
            Each option whose value is not its default (so `--min-size 1` is
            not given), by its name ("-o", "--grey"), with its value, in the
            order of the options' table.
        """
        given: dict[str, object] = {}
        for option in OPTIONS:
            value = getattr(self, option.field)
            if value != option.default:
                given[option.name] = value
        return given

    def checked_spacing(self) -> tuple[float, ...] | str | None:
        """--spacing as the pipeline takes it.

        Returns
        -------
        tuple of float or "none" or None
            The numbers; "none" alone; None when not given.

        Raises
        ------
        Refused
            For "none" among numbers.
        """
        if self.spacing is None:
            return None
        if NO_SPACING in self.spacing:
            if len(self.spacing) > 1:
                raise Refused(f"--spacing takes numbers, or 'none' alone, got {' '.join(map(str, self.spacing))}")
            return NO_SPACING
        return tuple(float(value) for value in self.spacing)

    def options(self, q: float, mask_digest: str | None = None, measure_digests: Sequence[str] = ()) -> Options:
        """What the pipeline does with each input at `q`.

        Parameters
        ----------
        q : float
            One of the request's Q values.
        mask_digest : str or None, optional
            The digest of the mask file (`mask_digest`), read once per run.
        measure_digests : sequence of str, optional
            The digest of each --measure file, read once per run.

        Returns
        -------
        Options
            The options of the pipeline, as for every source.
        """
        return Options(
            q=q, grey=self.grey, cast=self.cast, bits=self.bits, min_size=self.min_size,
            max_pixels=self.max_pixels, series=self.series,
            compression=None if self.compression == "none" else "zlib",
            channel_axis=self.channel_axis, mask=None if self.mask is None else Path(self.mask),
            mask_digest=mask_digest, spacing=self.checked_spacing(),
            measure=tuple((name, Path(path)) for name, path in self.measure or ()),
            measure_digests=tuple(measure_digests),
        )


@dataclass(frozen=True)
class Job:
    """One input at one Q: its source, the options, and its outputs.

    Attributes
    ----------
    source : Source
        The input.
    options : Options
        What the pipeline does with it.
    result : Path
        The image of region means for a file, the labels group for an
        OME-Zarr image.
    labels : Path or None
        The label image, if asked for.
    table : Path or None
        The region table, if asked for (or implied by --measure).
    preview : Path or None
        The preview, if asked for.
    adjacency : Path or None
        The adjacency table, if asked for.
    polygons : Path or None
        The GeoPackage of the regions' polygons, if asked for.
    listener : callable or None
        Told how far the segmentation is (the job, 0..1), from the thread
        that runs it; set by the command line for the runners in this
        process only.
    """

    source: Source
    options: Options
    result: Path
    labels: Path | None = None
    table: Path | None = None
    preview: Path | None = None
    adjacency: Path | None = None
    polygons: Path | None = None
    # Told how far the segmentation is (0..1), from the thread that runs it:
    # set by the command line for the runners in this process only.
    listener: Callable[[Job, float], None] | None = field(default=None, compare=False, repr=False)

    @property
    def path(self) -> Path:
        """The input's path, as it was named or found."""
        return self.source.path

    def outputs(self) -> list[Path]:
        """Every output the job writes, the result first.

        Returns
        -------
        list of Path
            The result, then the labels, table, preview, adjacency and
            polygons asked for.
        """
        return [self.result, *(path for _, path in self.extras() if path is not None)]

    def extras(self) -> list[tuple[str, Path | None]]:
        """The outputs beside the result, by the name records give them.

        Returns
        -------
        list of (str, Path or None)
            Each kind of output and its path; None when not asked for.
        """
        return [("labels", self.labels), ("table", self.table), ("preview", self.preview),
                ("adjacency", self.adjacency), ("polygons", self.polygons)]

    def exists(self, output: Path) -> bool:
        """Whether an output of the job exists already.

        Parameters
        ----------
        output : Path
            One of `outputs()`.

        Returns
        -------
        bool
            For the result, as its source tells (an OME-Zarr image's labels
            group); for the others, whether the file exists.
        """
        return self.source.result_exists(output) if output == self.result else output.exists()

    def record(self, preview: bool) -> str:
        """What the job's outputs record: its settings, and which outputs
        were written with the result ("with=labels+table").

        Parameters
        ----------
        preview : bool
            Whether the preview is written (not for an image without pixels).

        Returns
        -------
        str
            One line.
        """
        kinds = [kind for kind, path in self.extras() if path is not None and (kind != "preview" or preview)]
        return f"{self.options.settings} {WITH}{'+'.join(kinds)}"

    def made_alike(self) -> bool:
        """Whether every output exists and was made with this job's settings.

        The result must record them. An output that records settings of its
        own (a TIFF label image, a preview) must record the same; one that
        cannot (a CSV table, .npy labels) counts when the result records it
        was written with it: a job puts its outputs in place together.
        A result that records nothing (.npy) never counts.

        Returns
        -------
        bool
        """
        if not all(self.exists(output) for output in self.outputs()):
            return False
        found = _parsed(self.source.recorded_settings(self.result))
        if found is None or found[0] != self.options.settings:
            return False
        for kind, path in self.extras():
            if path is None:
                continue
            own = _parsed(io.recorded_settings(path))
            if (own[0] != self.options.settings) if own is not None else kind not in found[1]:
                return False
        return True

    def remove_leftovers(self) -> None:
        """Remove the temporaries a killed writer of this job left."""
        self.source.remove_leftovers(self.result)
        for path in self.outputs()[1:]:
            io.remove_leftovers(path)

    def absolute(self) -> Job:
        """The job with every path absolute, the mask's too.

        Returns
        -------
        Job
            A copy, for workers whose working folder is not the caller's.
        """
        def fix(path: Path | None) -> Path | None:
            return None if path is None else path.absolute()

        mask = fix(self.options.mask)
        return dataclasses.replace(
            self, source=self.source.absolute(),
            result=self.result.absolute(), labels=fix(self.labels), table=fix(self.table), preview=fix(self.preview),
            adjacency=fix(self.adjacency), polygons=fix(self.polygons),
            options=dataclasses.replace(self.options, mask=mask,
                                        measure=tuple((name, path.absolute()) for name, path in self.options.measure)),
        )


@dataclass
class Plan:
    """What a batch will do, decided before any pixel is read.

    Attributes
    ----------
    jobs : list of Job
        The jobs to run, one per input and Q.
    failures : list of (str, str)
        The inputs refused before reading any pixel, with why.
    skipped : list of (str, str)
        The inputs left out (--skip-existing), with why.
    folders : list of Path
        The output folders to create before the jobs run.
    ours : list of Path
        Results of an earlier run, left out.
    """
    jobs: list[Job]
    failures: list[tuple[str, str]] = field(default_factory=list)  # inputs refused before reading any pixel
    skipped: list[tuple[str, str]] = field(default_factory=list)  # inputs left out, with why
    folders: list[Path] = field(default_factory=list)  # output folders to create before the jobs run
    ours: list[Path] = field(default_factory=list)  # results of an earlier run, left out


def identity(path: Path) -> tuple[Any, ...]:
    """The same identity for two names of one file (symbolic or hard links).

    Parameters
    ----------
    path : Path
        A file or folder, which need not exist.

    Returns
    -------
    tuple
        ("inode", device, inode) of an existing file; ("path", the
        resolved path) of another.
    """
    try:
        stat = path.stat()
        return ("inode", stat.st_dev, stat.st_ino)
    except OSError:
        return ("path", str(path.resolve()))


def _files_in(folder: Path, recursive: bool) -> list[Path]:
    """The image files and OME-Zarr images of a folder (and of its
    subfolders, at any depth, when `recursive`), hidden ones left out;
    DICOM files by their extension or, with another, by their preamble.
    Links to folders are not followed, as `find` does not follow them: a
    link up the tree (or to /) would walk it again and again; links to
    files are taken."""
    found = []
    for path in sorted(folder.iterdir()):
        if path.name.startswith(".") or (path.is_symlink() and path.is_dir()):
            continue
        if path.is_dir() and omezarr.is_image(path):
            found.append(path)
        elif path.is_dir() and recursive:
            found.extend(_files_in(path, recursive))
        elif path.is_file() and (io.format_of(path) or dicom.is_dicom(path)):
            found.append(path)
    return found


def _is_dicom(found: Path) -> bool:
    """Whether a path that `_files_in` found is a DICOM file: by its
    extension, or by its preamble (the files of no other extension)."""
    return io.format_of(found) in ("dicom", None) and not found.is_dir()


def _not_taken(path: Path) -> str | None:
    """Why a named input is no file nor folder to read, from its status
    alone: a FIFO or a device is never opened (reading one waits forever)."""
    try:
        mode = path.stat().st_mode
    except FileNotFoundError:
        return "no such file or folder" + (" (a broken link)" if path.is_symlink() else "")
    except OSError as error:
        return f"cannot read it: {error.strerror or error}"
    if stat.S_ISREG(mode) or stat.S_ISDIR(mode):
        return None
    kind = "a FIFO" if stat.S_ISFIFO(mode) else "a socket" if stat.S_ISSOCK(mode) else "a device"
    return f"is {kind}, not a file; velk-srm reads files and folders"


def _gather(inputs: Sequence[str], recursive: bool) -> tuple[list[tuple[Source, Path | None]], list[tuple[str, str]]]:
    """Each input's source with the folder it was found in (None when named
    itself), and the inputs that are no file or folder to read, of no
    format read, or hold no image. A file named twice, or found in a folder
    that is already an input (through a link, or a folder given twice), is
    taken once. The DICOM files of a folder are grouped into series, each
    where its first file is listed; a series whose every file is taken
    already is left out."""
    sources: list[tuple[Source, Path | None]] = []
    failures: list[tuple[str, str]] = []
    seen: set[tuple[Any, ...]] = set()
    for raw in inputs:
        path = Path(raw)
        problem = _not_taken(path)
        if problem:
            failures.append((raw, problem))
            continue
        if not path.is_dir() or omezarr.is_image(path):
            key = identity(path)
            if key in seen:  # named twice, or found in a folder named before it: taken once
                continue
            seen.add(key)
            source = source_for(path)
            if source is None:
                failures.append((str(path), f"unsupported file type {path.suffix or '(none)'!r}; "
                                 f"takes {io.suffixes_taken()}, or an OME-Zarr image"))
            else:
                sources.append((source, None))
            continue
        found = _files_in(path, recursive)
        if not found:
            failures.append((raw, f"folder holds no {io.suffixes_taken()} file nor OME-Zarr image"))
        slices = [p for p in found if _is_dicom(p)]
        listed: list[tuple[int, Path | Source]] = [(k, p) for k, p in enumerate(found) if not _is_dicom(p)]
        if slices:
            at = {p: k for k, p in enumerate(found)}
            try:
                series, unread = dicom_series(slices)
            except FileError as error:  # pydicom is missing: the folder's other files still run
                series, unread = [], []
                failures.append((raw, f"holds DICOM files: {error}"))
            failures += [(str(p), why) for p, why in unread]
            listed += [(min(at[f] for f in one.files), one) for one in series]
        for _, item in sorted(listed, key=lambda entry: entry[0]):
            if isinstance(item, Source):
                keys = [identity(f) for f in item.reads()]
                if all(key in seen for key in keys):
                    continue
                seen.update(keys)
                sources.append((item, path))
                continue
            key = identity(item)
            if key not in seen:
                seen.add(key)
                source = source_for(item)
                assert source is not None, item  # found by its format
                sources.append((source, path))
    return sources, failures


# ---- names --------------------------------------------------------------------


def q_tag(q: float, several: bool) -> str:
    """What tells apart the outputs of several Q values.

    Parameters
    ----------
    q : float
        The job's Q.
    several : bool
        Whether the run has several Q values.

    Returns
    -------
    str
        "_Q8" for Q 8 among several; "" for the one Q.
    """
    return f"_Q{io.describe_q(q)}" if several else ""


def _tagged(path: Path, tag: str) -> Path:
    stem, suffix = io.split_name(path)
    return path.with_name(f"{stem}{tag}{suffix}")


# The extension of a result written in another format than its input's.
WRITTEN_SUFFIX = {"png": ".png", "tiff": ".tif"}


def _named(source: Source) -> Path:
    """The input's path as its results are named: with the extension of the
    format they are written in (`io.written_as`) where it is not the
    input's, so that a.jpg and a.png in one folder claim the same outputs.
    A DICOM series is named by its folder and its name."""
    path = source.path
    if isinstance(source, DicomSeriesSource):
        return path.with_name(path.name + WRITTEN_SUFFIX["tiff"])
    if isinstance(source, FileSource) and io.written_as(source.FORMAT) != source.FORMAT:
        # A DICOM file found by its preamble keeps its whole name: "1.2.840.1" is no stem and suffix.
        stem = path.stem if io.format_of(path) == source.FORMAT else path.name
        return path.with_name(stem + WRITTEN_SUFFIX[io.written_as(source.FORMAT)])
    return path


def _target(source: Path, folder: Path | None, output: str | None, to_folder: bool, tag: str = "",
            kind: str | None = None) -> Path:
    """Where the result of a file goes, `source` as `_named` gives it;
    PlanError when -o cannot take it. `kind` names the inputs whose results
    are of another format than theirs ("JPEG files")."""
    # A file found in a subfolder keeps its subfolder under the output folder.
    inside = source.relative_to(folder) if folder is not None else Path(source.name)
    if output is not None and to_folder:
        return _tagged(Path(output) / inside, tag)
    if output is not None:
        target = Path(output)
        fmt = io.format_of(source)
        if io.format_of(target) != fmt:
            names = ".tif or .tiff" if fmt == "tiff" else f".{fmt}"
            if kind is not None:
                raise PlanError(f"output {target} must be a {str(fmt).upper()} file ({names}): the results of "
                                f"{kind} are written as {str(fmt).upper()}")
            raise PlanError(f"output {target} must have the input's format ({names})")
        return _tagged(target, tag)
    if folder is not None:
        return _tagged(_beside(folder) / inside, tag)
    stem, suffix = io.split_name(source)
    return source.with_name(f"{stem}{tag}_srm{suffix}")


def _beside(folder: Path) -> Path:
    """The folder FOLDER_srm beside `folder`, named as the user named the
    folder: relative stays relative."""
    if folder.name and folder.name != "..":
        return folder.with_name(f"{folder.name}_srm")
    # "." or "..": named from above it.
    return folder / ".." / f"{folder.resolve().name}_srm"


def _file_job(request: Request, source: Source, folder: Path | None, to_folder: bool, tag: str,
              options: Options) -> Job:
    """The result in the input's format, or the one it is written as;
    labels, table and preview beside it."""
    path = _named(source)
    kind = None if path == source.path else source.KIND
    result = _target(path, folder, request.output, to_folder, tag, kind)
    stem, suffix = io.split_name(result)
    fmt = io.format_of(path)
    labels_suffix = ".npy" if fmt == "npy" else suffix if fmt == "tiff" else ".tif"
    return Job(
        source, options, result,
        labels=result.with_name(f"{stem}_labels{labels_suffix}") if request.labels else None,
        table=result.with_name(f"{stem}_regions.csv") if request.table or request.measure else None,
        preview=result.with_name(f"{stem}_preview.png") if request.preview else None,
        adjacency=result.with_name(f"{stem}_adjacency.csv") if request.adjacency else None,
        polygons=result.with_name(f"{stem}_regions.gpkg") if request.polygons else None,
    )


def _zarr_job(request: Request, source: Source, folder: Path | None, to_folder: bool, tag: str,
              options: Options) -> Job:
    """The labels go into the image's own labels/ group; the table beside
    the image, or into the output folder."""
    path = source.path
    name = path.name
    for suffix in (".ome.zarr", ".zarr"):
        if name.lower().endswith(suffix) and len(name) > len(suffix):
            name = name[: -len(suffix)]
            break
    beside = _target(path.with_name(name + ".csv"), None, None, False, tag)
    if to_folder:
        home = Path(str(request.output)) / (path.parent.relative_to(folder) if folder else ".")
    else:
        home = path.parent
    table = (home / beside.name).with_name(f"{beside.stem}_regions.csv") if request.table else None
    adjacency = (home / beside.name).with_name(f"{beside.stem}_adjacency.csv") if request.adjacency else None
    return Job(source, options, path / "labels" / omezarr.label_name(tag), table=table, adjacency=adjacency)


# ---- clashes ------------------------------------------------------------------

# What a path is taken by: ("input" | "output" | "log", the path that names it).
Claims = dict[tuple[Any, ...], tuple[str, Path]]


def _clash(written: Path, what: str, claimed: Claims, own: Path | None = None, force: bool = False) -> str | None:
    """Why `written` may not be written: it is an input, another output of
    the run, or the run's log. `own` is the input of a result, which the
    result may replace with --force."""
    key = identity(written)
    holder = claimed.get(key)
    if holder is None:
        return None
    kind, by = holder
    if kind == "input" and own is not None and key == identity(own):
        return None if force else f"{what} {written} would overwrite this input; add --force to replace it"
    if kind == "input":
        return f"{what} {written} would overwrite the input {by}"
    if kind == "log":
        return f"{what} {written} would overwrite the log of this run, {by}"
    return f"{what} {written} is also the output of {by}; use distinct names or -o folders"


def _job_clash(job: Job, claimed: Claims, force: bool) -> str | None:
    for written in job.outputs():
        own = job.path if written == job.result else None
        problem = _clash(written, "output", claimed, own, force)
        if problem:
            return problem
    return None


# ---- the plan -------------------------------------------------------------------


def plan(request: Request) -> Plan:
    """The jobs to run and where their outputs go; reads headers, writes nothing.

    Parameters
    ----------
    request : Request
        The batch as the command line asks for it.

    Returns
    -------
    Plan
        The jobs, and the inputs refused or left out.

    Raises
    ------
    Refused
        For an option that an input cannot honour, and a log that would
        overwrite an input.
    """
    found, failures = _gather(request.inputs, request.recursive)
    # Results of an earlier run, in a folder or a glob, would nest (NAME_srm_srm);
    # as inputs they are left out, and may be replaced by their new results.
    ours = [(source, folder) for source, folder in found
            if isinstance(source, FileSource) and io.written_by_velk_srm(source.path)]
    skipped: list[tuple[str, str]] = []
    found = [entry for entry in found if entry not in ours]

    output = request.output
    many = len(found) > 1 or len(request.inputs) > 1 or any(folder for _, folder in found)
    to_folder = output is not None and (many or Path(output).is_dir() or output.endswith(("/", os.sep)))
    # Every file read, a series' slices each: no output may replace one.
    claimed: Claims = {identity(read): ("input", read) for source, _ in found for read in source.reads()}
    # Read by every job: no output, nor the log, may replace them.
    for read in ([request.mask] if request.mask is not None else []) + [path for _, path in request.measure or ()]:
        claimed.setdefault(identity(Path(read)), ("input", Path(read)))
    if request.log is not None:
        log = Path(request.log)
        problem = _clash(log, "--log", claimed)
        if problem:
            raise Refused(problem)
        claimed[identity(log)] = ("log", log)
    given = request.given()
    digest = None if request.mask is None else mask_digest(Path(request.mask))
    measure_digests = [mask_digest(Path(path)) for _, path in request.measure or ()]
    _check_measure_names(request)
    values = list(dict.fromkeys(request.q_values))
    several = len(values) > 1
    jobs: list[Job] = []
    folders: set[Path] = set()  # the -o folder, or FOLDER_srm beside each folder given without -o
    for source, folder in found:
        path = source.path
        refusal = source.refusal(given, to_folder)
        if refusal:
            raise Refused(f"{path}: {refusal}")
        make = _zarr_job if isinstance(source, ZarrSource) else _file_job
        for q in values:
            try:
                job = make(request, source, folder, to_folder, q_tag(q, several), request.options(q, digest, measure_digests))
            except PlanError as error:
                failures.append((str(path), str(error)))
                break
            problem = _job_clash(job, claimed, request.force)
            if problem:
                failures.append((str(path), problem))
                continue
            claimed.update((identity(written), ("output", path)) for written in job.outputs())
            # Only outputs made with the same settings are kept; others are made again.
            if request.skip_existing and job.made_alike():
                outputs = job.outputs()
                verb = "exists" if len(outputs) == 1 else "exist"
                skipped.append((str(path), f"skipped: {', '.join(map(str, outputs))} {verb} (--skip-existing)"))
                continue
            jobs.append(job)
            if isinstance(source, ZarrSource):
                folders.update(path.parent for path in (job.table, job.adjacency) if path is not None)
            elif output is not None or folder is not None:
                # -o out/a.png makes out/ as -o out/ does.
                folders.add(job.result.parent)
    return Plan(jobs, failures, skipped, sorted(folders), [source.path for source, _ in ours])


def _check_measure_names(request: Request) -> None:
    """Refuses, before any job, a --measure name the table cannot take."""
    names = [name for name, _ in request.measure or ()]
    for name in names:
        try:
            measure_name(name, "--measure")
        except ValueError as error:
            raise Refused(str(error)) from None
    twice = sorted({name for name in names if names.count(name) > 1})
    if twice:
        raise Refused(f"--measure names {', '.join(map(repr, twice))} more than once; each name makes columns of its own")


def make_folders(folders: Sequence[Path]) -> dict[Path, str]:
    """Create the output folders.

    Parameters
    ----------
    folders : sequence of Path
        The folders, with their parents as needed.

    Returns
    -------
    dict of Path to str
        The reason for each folder that could not be made.
    """
    broken = {}
    for folder in folders:
        try:
            folder.mkdir(parents=True, exist_ok=True)
        except OSError as error:
            broken[folder] = error.strerror or str(error)
    return broken


# ---- what a job that did not finish wrote ---------------------------------------


Stamp = tuple[int, ...] | None


def stamp(path: Path) -> Stamp:
    """What tells whether a file was written since: its device, inode, time and size.

    Parameters
    ----------
    path : Path
        A file, which need not exist.

    Returns
    -------
    tuple of int or None
        (device, inode, modification time in ns, size); None when there is
        no such file.
    """
    try:
        stat = path.stat()
    except OSError:
        return None
    return (stat.st_dev, stat.st_ino, stat.st_mtime_ns, stat.st_size)


def stamps(jobs: Sequence[Job]) -> dict[Path, Stamp]:
    """The outputs' stamps before the run.

    Parameters
    ----------
    jobs : sequence of Job
        The run's jobs.

    Returns
    -------
    dict of Path to stamp
        Each output's `stamp`.
    """
    return {path: stamp(path) for job in jobs for path in job.outputs()}


def written_since(job: Job, before: dict[Path, Stamp]) -> list[Path]:
    """The outputs of a job that did not finish which it had written already.

    Parameters
    ----------
    job : Job
        The job.
    before : dict of Path to stamp
        The stamps from before the run (`stamps`).

    Returns
    -------
    list of Path
        The outputs that exist and whose stamp changed.
    """
    return [path for path in job.outputs() if stamp(path) not in (before.get(path), None)]

"""Touchstone files: version 1 and 2.0 reading with warnings and errors, writing, and agreement
with scikit-rf on its bundled files."""
import glob
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

from quarvane import extension as ext


def write(tmp_path, text, name="f.snp"):
    path = tmp_path / name
    path.write_bytes(text.encode())
    return str(path)


def load_quiet(path):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return ext.load_snp(path)


def test_version1_two_port_is_reordered_and_units_apply(tmp_path):
    path = write(tmp_path, "! c\n# MHz S RI R 50\n1 1 0 2 0 3 0 4 0\n2 5 0 6 0 7 0 8 0 ! trailing comment\n")
    s, f = load_quiet(path)
    assert f.tolist() == [1e6, 2e6]
    # File order S11 S21 S12 S22 becomes row-major S11 S12 S21 S22.
    assert s[0].tolist() == [[1, 3], [2, 4]] and s[1].tolist() == [[5, 7], [6, 8]]


def test_formats_ma_and_db(tmp_path):
    s, _ = load_quiet(write(tmp_path, "# Hz S MA\n1 2 90\n"))
    assert s[0, 0, 0] == pytest.approx(2j, abs=1e-15)
    s, _ = load_quiet(write(tmp_path, "# Hz S DB\n1 20 180\n"))
    assert s[0, 0, 0] == pytest.approx(-10, abs=1e-14)
    # The defaults: GHz and magnitude-angle.
    s, f = load_quiet(write(tmp_path, "#\n1 1 0\n"))
    assert f.tolist() == [1e9] and s[0, 0, 0] == 1


def test_three_ports_on_continuation_lines(tmp_path):
    rows = "1 {0} 0 {1} 0 {2} 0\n{3} 0 {4} 0 {5} 0\n{6} 0 {7} 0 {8} 0\n"
    text = "# Hz S RI\n" + rows.format(*range(1, 10)) + rows.replace("1 {0}", "2 {0}").format(*range(11, 20))
    s, f = load_quiet(write(tmp_path, text))
    assert s.shape == (2, 3, 3) and s[1].real.tolist() == [[11, 12, 13], [14, 15, 16], [17, 18, 19]]


def test_version2_keywords_upper_matrix_and_order(tmp_path):
    text = (
        "[Version] 2.0\n# Hz S RI\n[Number of Ports] 3\n[Number of Frequencies] 1\n[Matrix Format] Upper\n"
        "[Reference] 50 50\n 50\n[Network Data]\n1 1 0 2 0 3 0\n 4 0 5 0\n 6 0\n[End]\n"
    )
    s, _ = load_quiet(write(tmp_path, text))
    assert s[0].real.tolist() == [[1, 2, 3], [2, 4, 5], [3, 5, 6]]
    text = "[Version] 2.0\n# Hz S RI\n[Number of Ports] 2\n[Two-Port Data Order] 12_21\n[Network Data]\n1 1 0 2 0 3 0 4 0\n[End]\n"
    s, _ = load_quiet(write(tmp_path, text))
    assert s[0].real.tolist() == [[1, 2], [3, 4]]


@pytest.mark.parametrize(
    "text, message",
    [
        ("# GHz S RI\n1 1 0\n1 2 0\n", "Noise data from file '{p}' not currently supported."),
        ("[Version] 2.0\n[Number of Ports] 1\n[Network Data]\n1 1 0\n1 2 0\n[End]\n",
         "Invalid network data format in file '{p}' detected. Parsing stopped at frequency << 1e+09 Hz"),
        ("[Version] 2.0\n[Number of Ports] 1\n[Network Data]\n1 1 0\n[End]\nmore\n",
         "Contents after [end] keyword ignored in '{p}'."),
        ("[Version] 3.0\n[Number of Ports] 1\n[Network Data]\n1 1 0\n[End]\n",
         "File '{p}' has unexpected version 3.0. Assuming version 2.0."),
        ("[Version] 2.0\n[Number of Ports] 1\n[Number of Frequencies] 2\n[Network Data]\n1 1 0\n[End]\n",
         "Expected 2 frequencies in file '{p}', but 1 found."),
        ("[Version] 2.0\n[Foo] x\n[Number of Ports] 1\n[Network Data]\n1 1 0\n[End]\n",
         "Unrecognized keyword [foo] in file '{p}': skipping to next keyword."),
        ("# GHz S RI X\n1 1 0\n", "Malformed option line in '{p}': 'x' is not a recognized value."),
        ("# GHz S RI R\n1 1 0\n", "Malformed option line in '{p}': missing reference resistance."),
        ("# GHz S RI R 75\n1 1 0\n", "File '{p}' declares the reference impedance 75 ohm; the parameters are "
                                     "kept as stored, not renormalised to 50 ohm."),
        ("[Version] 2.0\n[Number of Ports] 1\n[Reference] 25.5\n[Network Data]\n1 1 0\n[End]\n",
         "File '{p}' declares the reference impedance 25.5 ohm; the parameters are kept as stored"),
    ],
)
def test_warnings_keep_the_data(tmp_path, text, message):
    path = write(tmp_path, text)
    with pytest.warns(RuntimeWarning) as record:
        s, f = ext.load_snp(path)
    assert str(record[0].message).startswith(message.format(p=path))
    assert f[0] == 1e9 and s[0, 0, 0] == 1


@pytest.mark.parametrize(
    "text, message",
    [
        ("# Hz Z RI\n1 1 0\n", "Currently, only S parameters are supported in snp files."),
        ("[Version] 2.0\n[Number of Ports] 1\n[Network Data]\n1 1 0\n", "Unexpected end of file '{p}' reached while reading."),
        ("[Version] 2.0\n[Network Data]\n1 1 0\n[End]\n", "Missing number of ports in file '{p}'."),
        ("[Version] 2.0\n[Number of Ports] 2\n[Network Data]\n1 1 0\n[End]\n", "Invalid floating point value in file: [end]"),
        ("[Version] 2.0\n[Number of Ports] 1\n[Network Data]\n1 1 0\n[End", "Keyword missing closing bracket in '{p}': [end"),
        ("[Version] 2.0\n[Number of Ports] -1\n", "Invalid unsigned integer value in file: -1"),
        ("[Version] 2.0\n[Number of Ports] 99999999999999999999\n", "Invalid unsigned integer value in file: 99999999999999999999"),
        ("[Version] 2.0\n[Number of Ports] 4000000000\n[Network Data]\n[End]\n", "Invalid number of ports in file '{p}': 4000000000."),
        ("[Version] 2.0\n[Number of Ports] 2\n[Reference] 50\n", "Invalid number of reference values in file '{p}': expected 2, but found 1."),
        ("[Version] 2.0\n[Reference] 0\n", "Invalid reference value in file '{p}': 0"),
        ("[Version] 2.0\n[Number of Ports] 1\n[Network Data]\n1 1 0 7\n[End]\n", "Invalid network data format in file '{p}'."),
        ("[Version] 2.0\n[Number of Ports] 1\n[Network Data]\n1 1 0\n[Network Data]\n[End]\n", "File '{p}' has multiple network data keywords."),
        ("# Hz S RI\n1 1 0 2\n", "Invalid network data format in file '{p}'."),
        # A port count after the data would leave the values one matrix short per frequency.
        ("[Version] 2.0\n[Number of Ports] 1\n[Network Data]\n1 0 0.2\n[Number of Ports] 2\n[End]\n",
         "Invalid network data format in file '{p}'."),
        ("# Hz S RI\n1 1 0 2 0 3 0\n", "Invalid matrix size in file '{p}': 3 is not a perfect square."),
        ("[Version] 2.0\n[Number of Ports] 1\n", "Unexpected end of file '{p}' reached while reading."),
        ("[Version] 2.0\n[Number of Ports]\n", "Expected value after keyword [numberofports] in file '{p}'."),
        ("[Version] 2.0 x\n", "Unexpected value in '{p}': x at position 15 bytes."),
    ],
)
def test_errors_name_the_fault(tmp_path, text, message):
    path = write(tmp_path, text)
    with pytest.raises(RuntimeError) as info:
        ext.load_snp(path)
    assert str(info.value) == message.format(p=path)


# Port counts whose storage wraps around in 64 bits once aborted the process, so each is read in
# a child, through both entry points.
CHILD_LOAD = """
import sys
from quarvane import extension as ext
for load in (ext.load_snp, ext.SMatrix.load_snp):
    try:
        load(sys.argv[1])
        print("loaded")
    except RuntimeError as error:
        print(error)
"""


@pytest.mark.parametrize("count", [2**64 - 1, 2**63, 2**32 + 1, 6074001000])
@pytest.mark.parametrize("tail", ["", "[Network Data]\n1 1 0\n[End]\n", "[End]\n"])
def test_huge_port_counts_are_refused(tmp_path, count, tail):
    path = write(tmp_path, f"[Version] 2.0\n[Number of Ports] {count}\n{tail}")
    result = subprocess.run([sys.executable, "-c", CHILD_LOAD, path], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    message = f"Invalid number of ports in file '{path}': {count}."
    assert result.stdout.splitlines() == [message, message]


def test_leading_byte_order_mark_is_skipped(tmp_path):
    for text in ["# Hz S RI\n1 0.5 0\n", "[Version] 2.0\n# Hz S RI\n[Number of Ports] 1\n[Network Data]\n1 0.5 0\n[End]\n"]:
        path = tmp_path / "bom.s1p"
        path.write_bytes(b"\xef\xbb\xbf" + text.encode())
        s, f = load_quiet(str(path))
        assert f.tolist() == [1.0] and s.tolist() == [[[0.5]]]
        assert ext.SMatrix.load_snp(str(path)).elements[("P0@0", "P0@0")].tolist() == [0.5]
    # Only at the very start: elsewhere the mark is part of a token.
    path = write(tmp_path, "# Hz S RI\n1 0.5 0\n\ufeff2 0.5 0\n")
    with pytest.raises(RuntimeError, match="Invalid floating point value in file: \ufeff2"):
        ext.load_snp(path)


def test_empty_and_comment_only_files(tmp_path):
    for text in ["", "! only a comment\n! and another\n"]:
        s, f = load_quiet(write(tmp_path, text))
        assert s.shape == (0, 0, 0) and f.shape == (0,)
        m = ext.SMatrix.load_snp(write(tmp_path, text))
        assert m.ports == {} and m.elements == {} and m.frequencies.size == 0


def test_many_comment_lines_do_not_exhaust_the_stack(tmp_path):
    path = write(tmp_path, "!\n" * 300000 + "# Hz S RI\n1 1 0\n")
    s, f = load_quiet(path)
    assert f.tolist() == [1.0]


def test_missing_file():
    with pytest.raises(RuntimeError, match="Unable to open file '/nonexistent/x.s1p' for reading."):
        ext.load_snp("/nonexistent/x.s1p")


def test_smatrix_load_snp_ports(tmp_path):
    path = write(tmp_path, "# Hz S RI\n1 1 0 2 0 3 0 4 0\n")
    default = ext.SMatrix.load_snp(path)
    assert list(default.ports) == ["P0", "P1"]
    assert default["P0@0", "P1@0"][0] == 2  # the file's S21
    multimode = ext.SMatrix.load_snp(path, ports=[("A", 2)])
    assert sorted(multimode.elements) == [("A@0", "A@0"), ("A@0", "A@1"), ("A@1", "A@0"), ("A@1", "A@1")]
    assert multimode["A@0", "A@1"][0] == 2
    with pytest.raises(RuntimeError, match="Number of port modes does not match the number in file '.*': expected 2 port modes."):
        ext.SMatrix.load_snp(path, ports=["A"])
    with pytest.raises(TypeError, match=r"'ports\[1\]' is not a string or tuple\[string, int\]."):
        ext.SMatrix.load_snp(path, ports=["A", 3])
    with pytest.raises(TypeError, match="'ports' must be a sequence of strings."):
        ext.SMatrix.load_snp(path, ports=3)
    with pytest.raises(OverflowError):
        ext.SMatrix.load_snp(path, ports=[("A", -1)])


def test_write_and_read_back(tmp_path):
    s = ext.SMatrix(
        [3e9, 1e9],
        {("P0@0", "P1@0"): [0.5, 0.25j], ("P1@0", "P0@0"): [0.1, 0.2], ("P0@0", "P0@0"): [1 / 3, -1]},
    )
    path = str(tmp_path / "out.s2p")
    assert s.write_snp(path) is s
    text = open(path).read()
    assert text.startswith("[Version] 2.0\n# Hz S RI\n[Number of Ports] 2\n[Two-Port Data Order] 12_21\n")
    assert text.endswith("\n[End]\n")
    back = ext.SMatrix.load_snp(path)
    assert back.frequencies.tolist() == [1e9, 3e9]  # ascending, blocks moved along
    assert back["P0@0", "P1@0"].tolist() == [0.25j, 0.5]
    assert back["P1@0", "P1@0"].tolist() == [0, 0]  # absent element written as zeros
    assert back["P0@0", "P0@0"][1] == pytest.approx(1 / 3, rel=1e-15)


@pytest.mark.parametrize(
    "text",
    [
        "# GHz S RI R 50\n1 1 0\n",
        "# GHz S RI R 50.0\n1 1 0\n",
        "[Version] 2.0\n[Number of Ports] 2\n[Reference] 50 50\n[Network Data]\n1 1 0 0 0 0 0 0 0\n[End]\n",
    ],
)
def test_fifty_ohm_references_load_quietly(tmp_path, text):
    s, f = load_quiet(write(tmp_path, text))
    assert f[0] == 1e9 and s[0, 0, 0] == 1


def test_reference_is_warned_once_and_data_kept_as_stored(tmp_path):
    # Four ports, one matrix row per line, as measurement files hold them.
    rows = [("1 " if r == 0 else "") + " ".join(f"0.{r}{c} 0.0{c}" for c in range(4)) for r in range(4)]
    path = write(tmp_path, "# GHz S RI R 75\n" + "\n".join(rows) + "\n", "r.s4p")
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        s, _ = ext.load_snp(path)
    assert len(record) == 1 and "reference impedance 75 ohm" in str(record[0].message)
    expected = np.array([[float(f"0.{r}{c}") + 1j * float(f"0.0{c}") for c in range(4)] for r in range(4)])
    np.testing.assert_array_equal(s[0], expected)


@pytest.mark.parametrize(
    "ports, modes",
    [
        (2, 1),
        (11, 1),   # P10 must not land between P1 and P2
        (13, 1),
        (1, 12),   # modes 10 and 11 after mode 9
        (3, 4),
    ],
)
def test_numbered_ports_and_modes_read_back_under_their_names(tmp_path, ports, modes):
    names = [f"P{p}@{m}" for p in range(ports) for m in range(modes)]
    rng = np.random.default_rng(ports * 100 + modes)
    f = np.array([1e9, 2e9])
    elements = {(a, b): rng.normal(size=2) + 1j * rng.normal(size=2) for a in names for b in names}
    path = str(tmp_path / "n.snp")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ext.SMatrix(f, elements).write_snp(path)
        back = ext.SMatrix.load_snp(path, [(f"P{p}", modes) for p in range(ports)])
    assert sorted(back.elements) == sorted(elements)
    for key, values in elements.items():
        np.testing.assert_allclose(back[key], values, rtol=1e-15, err_msg=str(key))
    if modes == 1:
        # Column k of the file is the port that load_snp names "Pk" by default.
        raw, _ = ext.load_snp(path)
        for i in range(ports):
            for j in range(ports):
                np.testing.assert_allclose(raw[:, i, j], elements[(f"P{j}@0", f"P{i}@0")], rtol=1e-15)


def test_elements_outside_the_ports_are_named_when_writing(tmp_path):
    port = ext.Port((0, 0), 0, ext.basic_technology().ports["Strip"])
    assert port.num_modes == 1
    s = ext.SMatrix([1e9], {("P0@0", "P0@0"): [0.5], ("P0@3", "P0@0"): [0.25]}, ports={"P0": port})
    path = str(tmp_path / "w.s1p")
    with pytest.warns(RuntimeWarning, match=r"^Element \('P0@3', 'P0@0'\) not written to '.*w.s1p': its port modes "
                                            r"are not among the S matrix's ports.$"):
        s.write_snp(path)
    back, _ = load_quiet(path)
    assert back.shape == (1, 1, 1) and back[0, 0, 0] == 0.5


def test_failed_write_keeps_the_previous_file(tmp_path):
    path = tmp_path / "keep.s1p"
    path.write_text("old")
    s = ext.SMatrix([1.0], {("P0@0", "P0@0"): [1]})
    os.chmod(tmp_path, 0o500)
    try:
        if os.access(tmp_path, os.W_OK):
            pytest.skip("running with write access to read-only directories")
        with pytest.raises(RuntimeError, match="Unable to open file '.*' for writing."):
            s.write_snp(str(path))
    finally:
        os.chmod(tmp_path, 0o700)
    assert path.read_text() == "old"


@pytest.mark.parametrize("frequencies, named", [
    ([1e9, 2e9, 2e9, 3e9], "Frequency 2000000000 Hz is given more than once"),
    ([3e9, 1e9, 3e9], "Frequency 3000000000 Hz is given more than once"),
    ([1e9, float("nan"), 3e9], "Frequency 1 of the S matrix is not a number"),
])
def test_frequencies_that_cannot_rise_are_refused_and_the_old_file_kept(tmp_path, frequencies, named):
    path = tmp_path / "d.s1p"
    path.write_text("old")
    s = ext.SMatrix(frequencies, {("P0@0", "P0@0"): np.full(len(frequencies), 0.5)})
    with pytest.raises(RuntimeError) as raised:
        s.write_snp(str(path))
    assert str(raised.value).startswith(named) and str(path) in str(raised.value)
    assert path.read_text() == "old" and os.listdir(tmp_path) == ["d.s1p"]


def skrf_module():
    np.complex = complex  # scikit-rf 0.15 still names the removed alias
    skrf = pytest.importorskip("skrf")
    return skrf


def skrf_files():
    """The files scikit-rf ships, wherever it is installed; one skipped case without them (an
    empty list would fail the whole collection)."""
    try:
        import skrf
    except Exception:
        return [pytest.param(None, marks=pytest.mark.skip(reason="scikit-rf is not installed"), id="no scikit-rf")]
    base = os.path.dirname(skrf.__file__)
    files = sorted(glob.glob(os.path.join(base, "**", "*.s*p"), recursive=True))
    return files or [pytest.param(None, marks=pytest.mark.skip(reason="scikit-rf ships no files"), id="no files")]


# The reader stops at a repeated frequency (the start of noise data in version 1 files);
# scikit-rf keeps reading.
REPEATED_FREQUENCY = {"ntwk_noise.s2p"}


@pytest.mark.parametrize("path", skrf_files(), ids=os.path.basename)
def test_bundled_files_agree_with_scikit_rf(path):
    skrf = skrf_module()
    if os.path.basename(path) in REPEATED_FREQUENCY:
        pytest.skip("repeated frequency read as noise data")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        peer = skrf.Network(path)
        s, f = ext.load_snp(path)
    assert s.shape == peer.s.shape
    np.testing.assert_allclose(f, peer.f, rtol=1e-12, atol=0)
    np.testing.assert_allclose(s, peer.s, rtol=1e-12, atol=1e-300)


def test_written_files_load_in_scikit_rf(tmp_path):
    skrf = skrf_module()
    rng = np.random.default_rng(1)
    values = rng.normal(size=(5, 3, 3)) + 1j * rng.normal(size=(5, 3, 3))
    names = [f"P{i}@0" for i in range(3)]
    elements = {(names[c], names[r]): values[:, r, c] for r in range(3) for c in range(3)}
    path = str(tmp_path / "x.s3p")
    ext.SMatrix(np.linspace(1e9, 5e9, 5), elements).write_snp(path)
    peer = skrf.Network(path)
    np.testing.assert_allclose(peer.s, values, rtol=1e-15)


def test_numbers_convert_exactly_as_the_c_library_does(tmp_path):
    """The reader's shortcut for short decimals must give the correctly rounded value, as
    Python's float() does, for every form a file may hold."""
    import random

    rng = random.Random(5)
    texts = []
    for _ in range(5000):
        kind = rng.random()
        if kind < 0.3:
            texts.append("%.*g" % (rng.randint(1, 17), rng.uniform(-1, 1) * 10 ** rng.randint(-30, 30)))
        elif kind < 0.6:
            texts.append("%.*f" % (rng.randint(0, 20), rng.uniform(-1e3, 1e3)))
        elif kind < 0.8:
            texts.append(str(rng.randint(-(10**19), 10**19)))
        else:
            texts.append("%de%+d" % (rng.randint(0, 10**16), rng.randint(-25, 25)))
    texts += ["+1.5", "0x1p3", "1E5", "-0", "9007199254740993", "1e-23", "123456789012345678901"]
    body = "\n".join(f"{i + 1} {t} 0" for i, t in enumerate(texts))
    s, _ = load_quiet(write(tmp_path, "# Hz S RI\n" + body + "\n"))
    expected = [float.fromhex(t) if "x" in t else float(t) for t in texts]
    assert s[:, 0, 0].real.tolist() == expected

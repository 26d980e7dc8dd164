"""Technology latency: basic_technology(), update(), copies, equality, the text view and store
round trips of a technology with 10^3 layers (JSON, MessagePack and the native file)."""
import os
import tempfile
import warnings

import quarvane
import quarvane.extension as ext
import _timing


def best_time(function, repeat=7, budget=2.0):
    return _timing.best_time(function, repeat, budget)


def row(label, seconds):
    print(f"{label:<48} {seconds * 1e3:10.3f} ms")


def wide_technology(count):
    medium = quarvane.basic_technology().background_medium
    layers = {f"L{i:04d}": quarvane.LayerSpec((i, 0), f"layer {i}") for i in range(count)}
    return quarvane.Technology("Wide", "1", layers, [], {}, medium)


def main():
    warnings.simplefilter("ignore")
    basic = quarvane.basic_technology()
    quarvane.config.default_technology = wide_technology(1)
    row("basic_technology()", best_time(quarvane.basic_technology))
    row("basic_technology(core_fill=True)", best_time(lambda: quarvane.basic_technology(core_fill=True)))
    row("Technology.update(core_thickness=0.25)", best_time(lambda: basic.update(core_thickness=0.25)))
    row("Technology.copy()", best_time(basic.copy))
    row("Technology.copy(deep=True)", best_time(lambda: basic.copy(True)))
    other = quarvane.basic_technology()
    row("Technology == (basic, equal)", best_time(lambda: basic == other))

    wide = wide_technology(1000)
    twin = wide.copy(True)
    row("Technology == (10^3 layers, equal)", best_time(lambda: wide == twin))
    row("Technology._layers (10^3 layers)", best_time(lambda: wide._layers))
    row("repr (10^3 layers)", best_time(lambda: repr(wide), repeat=3))
    for use_json, name in ((True, "JSON"), (False, "MessagePack")):
        def store_round_trip():
            _, data = ext._export(wide, use_json=use_json)
            ext._import(byte_repr=data, set_config=False, use_json=use_json)

        row(f"{name} store round trip (10^3 layers)", best_time(store_round_trip, repeat=3))
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "wide.qlf")

        def native_round_trip():
            ext.write_qlf(path, wide)
            ext.load_qlf(path, set_config=False)

        row("native file round trip (10^3 layers)", best_time(native_round_trip, repeat=3))


if __name__ == "__main__":
    main()

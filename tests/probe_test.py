from tests.ctfd_app import download, logged_in, new_pool, submit, team_of

def test_probe(app, admin):
    pool, variants = new_pool(admin, "p", 3)
    team_of(admin, "t1", ["alice"])
    alice = logged_in(app, "alice")
    got = download(alice, pool)
    assert got.status_code == 200, got.get_data(as_text=True)[:800]
    v = variants[got.get_data()]
    assert submit(alice, pool, v["flag"]) == "correct"
    again = download(alice, pool)
    assert again.get_data() == got.get_data()
    st = admin.api("GET", f"/admin/puzzle_pool/api/{pool}")
    print(st)
    page = admin.get("/admin/puzzle_pool")
    assert page.status_code == 200
    page = admin.get(f"/admin/puzzle_pool/{pool}")
    assert page.status_code == 200, page.get_data(as_text=True)[-2000:]

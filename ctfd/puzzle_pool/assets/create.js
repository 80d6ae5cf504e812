// The options CTFd asks for after a challenge is made: a pool's variants
// bring their own flags and files, so the static flag and the files are left
// out for a pool, and shown again for any other type.
CTFd.plugin.run((_CTFd) => {
  const $ = _CTFd.lib.$;
  $("#challenge-create-options").on("show.bs.modal", function () {
    const pool = $("#create-chal-entry-div input[name=type]").val() === "puzzle_pool";
    const options = $(this);
    for (const field of ["flag", "file"]) {
      options.find(`[name=${field}]`).closest(".form-group").toggle(!pool);
    }
    options.find(".puzzle-pool-options-note").remove();
    if (pool) {
      options.find("form").prepend(
        '<p class="text-muted puzzle-pool-options-note">A puzzle pool has no flag or file of ' +
          "its own: load its variants with <code>python3 -m tools.load_pool</code>.</p>",
      );
    }
  });
});

// classes.cpp: classes assembled at import the way a `class` statement builds them.
#include "vrt.h"

namespace vrt {

ClassBuilder::ClassBuilder(nb::handle module_dict, std::string name, nb::tuple bases)
    : module_dict_(module_dict), name_(std::move(name)), bases_(std::move(bases)) {
    // types.prepare_class picks the most derived metaclass and calls its
    // __prepare__, so an Enum gets the namespace that records its members.
    nb::object prepared = nb::module_::import_("types").attr("prepare_class")(name_.c_str(), bases_);
    meta_ = prepared[0];
    ns_ = prepared[1];
    ns_["__module__"] = global(module_dict_, "__name__");
    ns_["__qualname__"] = nb::str(name_.c_str());
}

ClassBuilder &ClassBuilder::doc(const char *text) {
    ns_["__doc__"] = nb::str(text);
    return *this;
}

ClassBuilder &ClassBuilder::annotate(const char *attr, const char *annotation) {
    if (!annotations_.is_valid()) {
        annotations_ = nb::dict();
        ns_["__annotations__"] = annotations_;
    }
    annotations_[attr] = nb::str(annotation);
    return *this;
}

ClassBuilder &ClassBuilder::value(const char *name, nb::handle v) {
    // Item assignment, not PyDict_SetItem: the Enum namespace must see members.
    ns_[name] = v;
    return *this;
}

ClassBuilder &ClassBuilder::method(FunctionDef def) {
    std::string name = def.name;
    ns_[name.c_str()] = make_function(std::move(def), module_dict_, name_ + "." + name);
    return *this;
}

ClassBuilder &ClassBuilder::static_method(FunctionDef def) {
    std::string name = def.name;
    nb::object f = make_function(std::move(def), module_dict_, name_ + "." + name);
    ns_[name.c_str()] = nb::steal(PyStaticMethod_New(f.ptr()));
    return *this;
}

ClassBuilder &ClassBuilder::class_method(FunctionDef def) {
    std::string name = def.name;
    nb::object f = make_function(std::move(def), module_dict_, name_ + "." + name);
    PyObject *method = PyClassMethod_New(f.ptr());
    if (!method) throw nb::python_error();
    ns_[name.c_str()] = nb::steal(method);
    return *this;
}

ClassBuilder &ClassBuilder::property(FunctionDef def) {
    std::string name = def.name;
    nb::object f = make_function(std::move(def), module_dict_, name_ + "." + name);
    // The builtin property: assigning without a setter raises the
    // interpreter's own AttributeError.
    ns_[name.c_str()] = nb::borrow((PyObject *)&PyProperty_Type)(f);
    return *this;
}

nb::object ClassBuilder::finish() {
    nb::object cls = meta_(name_.c_str(), bases_, ns_);
    PyDict_SetItemString(module_dict_.ptr(), name_.c_str(), cls.ptr());
    return cls;
}

}  // namespace vrt
